#!/usr/bin/env bash
# Holds the dependency rule of platform/README.md: every quoted #include of a room, and of the
# data services, must name something the rule lets it use. Prints each breach and exits 1.
#
#   store/    the public headers only
#   pmf/      the public headers, store/
#   framework/ the public headers, store/, pmf/
#   pcmk/     the public headers, store/, pmf/, framework/ (it implements the framework's backend)
#   rgm/      anything but kcsim/
#   kcsim/, testkit/  anything of platform/
#   common/, nimbo/, nimbo_ma/ (tests excepted): the public headers and common/ only
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 2

public="kcha.h agentkit.h kc_errors.h"
declare -A allowed=(
  [store]=""
  [pmf]="store"
  [framework]="store pmf"
  [pcmk]="store pmf framework"
  [rgm]="store pmf framework"
  [kcsim]="store pmf framework rgm pcmk testkit"
  [testkit]="store pmf framework"
)
bad=0
breach() {
  echo "check_layers: $1 includes \"$2\": $3" >&2
  bad=1
}

for room in "${!allowed[@]}"; do
  for f in platform/"$room"/*.cc platform/"$room"/*.h; do
    [ -e "$f" ] || continue
    case "$f" in *_test.cc | *_testutil.h | *test_method.cc) continue ;; esac
    while IFS= read -r inc; do
      case " $public " in *" $inc "*) continue ;; esac
      if [[ "$inc" == */* ]]; then
        other=${inc%%/*}
        [ "$other" = "$room" ] && continue
        case " ${allowed[$room]} " in
          *" $other "*)
            # Another room is reached through its face only.
            [ "$inc" = "$other/$other.h" ] || [ "$inc" = "framework/backend.h" ] ||
              breach "$f" "$inc" "only $other/$other.h is the face of $other/"
            ;;
          *) breach "$f" "$inc" "$room/ may not use $other/" ;;
        esac
      elif [ ! -e "platform/$room/$inc" ]; then
        breach "$f" "$inc" "not a header of $room/ nor a public one"
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done

for dir in common nimbo nimbo_ma; do
  for f in "$dir"/*.cc "$dir"/*.h; do
    [ -e "$f" ] || continue
    case "$f" in *_test.cc | *test_* | *_test_*) continue ;; esac
    while IFS= read -r inc; do
      case " $public " in *" $inc "*) continue ;; esac
      [ -e "$dir/$inc" ] || [ -e "common/$inc" ] || [ -e "common/${inc%.h}.h.in" ] ||
        breach "$f" "$inc" "a data service uses the public headers and common/ only"
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
exit $bad
