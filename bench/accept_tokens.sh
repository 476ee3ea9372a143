#!/usr/bin/env bash
# Accept time with and without tokens: N sockets opened against a fresh server, without tokens, with one
# RS256 token and with one ES256 token (every socket presents the same token, as the clients of one user
# or one service do), each mode RUNS times. Prints one line per run and the medians.
#   bench/accept_tokens.sh            (SOCKETS=10000 RUNS=3)
# Environment: TOLVANE_BIN, LOAD_BIN (as bench/run_load.sh), SOCKETS, RUNS, SERVER_CPUS, LOAD_CPUS,
# PG_PORT (25513), HTTP_PORT (27713). Needs Debian's python3-jwt and python3-cryptography to mint.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sockets=${SOCKETS:-10000}
runs=${RUNS:-3}
export PG_PORT=${PG_PORT:-25513} HTTP_PORT=${HTTP_PORT:-27713}

keys=$(mktemp -d /tmp/tolvane-accept-keys.XXXXXX)
chmod 755 "$keys"
trap 'rm -rf "$keys"' EXIT

# One RSA and one P-256 key; the public halves in one PEM file the server reads, a token of each.
/usr/bin/python3 - "$keys" <<'EOF'
import sys, time, jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
out = sys.argv[1]
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
with open(out + "/keys.pem", "wb") as f:
    for k in (rsa_key, ec_key):
        f.write(k.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
claims = {"sub": "bench", "exp": int(time.time()) + 7200, "channels": ["load*"]}
for alg, key in (("RS256", rsa_key), ("ES256", ec_key)):
    with open(out + "/" + alg, "w") as f:
        f.write(jwt.encode(claims, key, algorithm=alg))
EOF

one_run() {  # mode -> seconds to open every socket
  local mode=$1 json
  local args=(--idle --sockets "$sockets" --channels 1 --duration 1 --threads 4 --quiet)
  if [ "$mode" = none ]; then
    json=$(SERVER_ENV="TL_CHANNELS=load*" "$repo/bench/run_load.sh" "${args[@]}" 2>/dev/null)
  else
    json=$(SERVER_ENV="TL_CHANNELS=load* TL_JWTKEYFILE=$keys/keys.pem" "$repo/bench/run_load.sh" "${args[@]}" \
      --header "Authorization: Bearer $(cat "$keys/$mode")" 2>/dev/null)
  fi
  /usr/bin/python3 -c '
import json, sys
c = json.loads(sys.argv[1])["connect"]
if c["opened"] != int(sys.argv[2]) or c["failed"]:
    sys.exit("only %d of %s sockets opened, %d failed" % (c["opened"], sys.argv[2], c["failed"]))
print("%.3f" % c["seconds"])' "$json" "$sockets"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); sockets: $sockets; server cpus: ${SERVER_CPUS:-any}; load cpus: ${LOAD_CPUS:-any}"
declare -A times
for ((r = 1; r <= runs; r++)); do
  for mode in none RS256 ES256; do
    t=$(one_run "$mode")
    times[$mode]+="$t "
    echo "run $r $mode: $t s"
  done
done
for mode in none RS256 ES256; do
  # shellcheck disable=SC2086
  median=$(printf '%s\n' ${times[$mode]} | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
  echo "median $mode: $median s (runs: ${times[$mode]% })"
done
