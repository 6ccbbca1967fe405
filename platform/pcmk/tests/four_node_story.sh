#!/usr/bin/env bash
# The four-node story on the real engine, exactly as `make demo-pacemaker` tells it.
exec "$(dirname "$0")/../demo.sh" "${1:?usage: $0 BUILD_DIR}"
