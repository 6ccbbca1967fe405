# shellcheck shell=bash
# The resources the lab's story and tests give Pacemaker, and what they look at in the cluster.
# Sourced; `on NODE CMD...` must run a command inside a node of the lab.

# The database clone db-rg (primitive db) on nodes node1..N of the installation ROOT, database
# nimbodb; MONITOR is the recurring monitor's interval (default 3s), EXTRA further nvpairs of the
# instance attributes.
db_clone_xml() {
  local n=$1 root=$2 monitor=${3:-3s} extra=${4:-}
  cat <<EOF
<clone id="db-rg"><meta_attributes id="db-rg-meta">
<nvpair id="db-rg-max" name="clone-max" value="$n"/></meta_attributes>
<primitive id="db" class="ocf" provider="kvrl" type="nimbo">
<instance_attributes id="db-ia">
<nvpair id="db-root" name="NIMBO_ROOT" value="$root"/>
<nvpair id="db-name" name="DB_Name" value="nimbodb"/>
<nvpair id="db-confdir" name="Confdir_list" value="$root/conf/nimbodb"/>
<nvpair id="db-pw" name="DB_password_file" value="$root/etc/nimbo.pw"/>$extra
</instance_attributes>
<operations><op id="db-start-op" name="start" interval="0" timeout="60s"/>
<op id="db-stop-op" name="stop" interval="0" timeout="20s"/>
<op id="db-monitor-op" name="monitor" interval="$monitor" timeout="30s"/></operations>
</primitive></clone>
EOF
}

# The management agent clone ma-rg (primitive ma) on nodes node1..N, each node with its own
# configuration file by a rule on #uname; MONITOR and EXTRA as for the database.
ma_clone_xml() {
  local n=$1 root=$2 monitor=${3:-3s} extra=${4:-} i
  cat <<EOF
<clone id="ma-rg"><meta_attributes id="ma-rg-meta">
<nvpair id="ma-rg-max" name="clone-max" value="$n"/></meta_attributes>
<primitive id="ma" class="ocf" provider="kvrl" type="nimbo_ma">
<instance_attributes id="ma-ia">
<nvpair id="ma-root" name="NIMBO_ROOT" value="$root"/>
<nvpair id="ma-start" name="NIMBO_MA_START" value="$root/bin/ma-initd"/>
<nvpair id="ma-user" name="NIMBO_MA_USER" value="nobody"/>
<nvpair id="ma-pw" name="NIMBOM_PASSWORDFILE" value="$root/etc/nimbo.pw"/>$extra
</instance_attributes>
EOF
  for i in $(seq 1 "$n"); do
    cat <<EOF
<instance_attributes id="ma-node$i"><rule id="ma-node$i-rule" score="0">
<expression id="ma-node$i-expr" attribute="#uname" operation="eq" value="node$i"/></rule>
<nvpair id="ma-node$i-cfg" name="NIMBO_MA_CFG" value="$root/ma/node$i/mgt.cfg"/>
</instance_attributes>
EOF
  done
  cat <<EOF
<operations><op id="ma-start-op" name="start" interval="0" timeout="60s"/>
<op id="ma-stop-op" name="stop" interval="0" timeout="30s"/>
<op id="ma-monitor-op" name="monitor" interval="$monitor" timeout="30s"/></operations>
</primitive></clone>
EOF
}

# Nodes on which the clone's instance is started, sorted, on one line.
started_on() {
  on node1 crm_resource --resource "$1" --locate 2>/dev/null |
    awk '/is running on:/ { print $NF }' | sort | tr '\n' ' ' | sed 's/ $//'
}
started_on_is() { [ "$(started_on "$1")" = "$2" ]; }
