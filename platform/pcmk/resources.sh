# shellcheck shell=bash
# The resources the lab's story and tests give Pacemaker, and what they look at in the cluster.
# Sourced; `on NODE CMD...` must run a command inside a node of the lab.

# A clone ID-rg of primitive ID of TYPE on nodes node1..N: the recurring monitor every MONITOR,
# stop time-out STOP, instance attributes NVPAIRS, further attribute sets SETS.
clone_xml() {
  local id=$1 type=$2 n=$3 monitor=$4 stop=$5 nvpairs=$6 sets=$7
  cat <<EOF
<clone id="$id-rg"><meta_attributes id="$id-rg-meta">
<nvpair id="$id-rg-max" name="clone-max" value="$n"/></meta_attributes>
<primitive id="$id" class="ocf" provider="kvrl" type="$type">
<instance_attributes id="$id-ia">$nvpairs
</instance_attributes>$sets
<operations><op id="$id-start-op" name="start" interval="0" timeout="60s"/>
<op id="$id-stop-op" name="stop" interval="0" timeout="$stop"/>
<op id="$id-monitor-op" name="monitor" interval="$monitor" timeout="30s"/></operations>
</primitive></clone>
EOF
}

# The database clone db-rg (primitive db) on nodes node1..N of the installation ROOT, database
# nimbodb, monitored every 3 seconds.
db_clone_xml() {
  local n=$1 root=$2
  clone_xml db nimbo "$n" 3s 20s "
<nvpair id=\"db-root\" name=\"NIMBO_ROOT\" value=\"$root\"/>
<nvpair id=\"db-name\" name=\"DB_Name\" value=\"nimbodb\"/>
<nvpair id=\"db-confdir\" name=\"Confdir_list\" value=\"$root/conf/nimbodb\"/>
<nvpair id=\"db-pw\" name=\"DB_password_file\" value=\"$root/etc/nimbo.pw\"/>" ""
}

# The management agent clone ma-rg (primitive ma) on nodes node1..N, each node with its own
# configuration file by a rule on #uname, monitored every 3 seconds.
ma_clone_xml() {
  local n=$1 root=$2 i sets=""
  for i in $(seq 1 "$n"); do
    sets+="
<instance_attributes id=\"ma-node$i\"><rule id=\"ma-node$i-rule\" score=\"0\">
<expression id=\"ma-node$i-expr\" attribute=\"#uname\" operation=\"eq\" value=\"node$i\"/></rule>
<nvpair id=\"ma-node$i-cfg\" name=\"NIMBO_MA_CFG\" value=\"$root/ma/node$i/mgt.cfg\"/>
</instance_attributes>"
  done
  clone_xml ma nimbo_ma "$n" 3s 30s "
<nvpair id=\"ma-root\" name=\"NIMBO_ROOT\" value=\"$root\"/>
<nvpair id=\"ma-start\" name=\"NIMBO_MA_START\" value=\"$root/bin/ma-initd\"/>
<nvpair id=\"ma-user\" name=\"NIMBO_MA_USER\" value=\"nobody\"/>
<nvpair id=\"ma-pw\" name=\"NIMBOM_PASSWORDFILE\" value=\"$root/etc/nimbo.pw\"/>" "$sets"
}

# Nodes on which the clone's instance is started, sorted, on one line.
started_on() {
  on node1 crm_resource --resource "$1" --locate 2>/dev/null |
    awk '/is running on:/ { print $NF }' | sort | tr '\n' ' ' | sed 's/ $//'
}
started_on_is() { [ "$(started_on "$1")" = "$2" ]; }
