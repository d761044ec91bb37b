# Sourced by the scripts that build images with debootstrap.

# The first archive URI of the machine's own apt sources that serves the suite
# itself (not its security or update pockets); the repository names no host.
apt_mirror() { # SUITE
  local suite=$1 f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r $f ]] || continue
    uri=$(awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; types = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/)   { uris = $i;   sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Suites:/) { suites = " " $i " "; sub(/^ Suites:/, "", suites) }
          if ($i ~ /^Types:/)  { types = " " $i " " }
        }
        if (types ~ / deb / && suites ~ /[ \t]'"$suite"'[ \t]/) { split(uris, u, /[ \t]+/); print u[1]; exit }
      }' "$f")
    [[ -n $uri ]] && { echo "$uri"; return 0; }
  done
  if [[ -r /etc/apt/sources.list ]]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
    [[ -n $uri ]] && { echo "$uri"; return 0; }
  fi
  echo "no Debian mirror for $suite found in the apt sources" >&2
  return 1
}
