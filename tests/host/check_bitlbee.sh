#!/usr/bin/env bash
# Checks in a real BitlBee (Debian bitlbee-libpurple) that the plugin of a build folder registers its protocol:
# BitlBee's "help purple" must list "vireo-kestrel" and "account add vireo-kestrel ..." must accept an account.
# With --login (a test build, KESTREL_TESTING=ON) the account also logs in against the simulated service started on
# 127.0.0.1, and the QR text must arrive as a message from "Logon QR Code" (BitlBee has no dialogs).
#
#   tests/host/check_bitlbee.sh [--login] BUILD_DIR     (BUILD_DIR holds libkestrel.so, e.g. build/release)
#
# Not run by ctest: BitlBee loads plugins only from the system folder (pkg-config --variable=plugindir purple), so the
# script installs the module there under a name of its own (as root, or through sudo) and removes it again on every
# exit. It runs BitlBee in ForkDaemon mode on a free loopback port with a temporary configuration and user folder,
# talks IRC to it from a small python3 client, prints the transcript and stops that BitlBee again.
# Exit status: 0 when the protocol is listed and accepted, 1 when it is not, 2 when the check could not run.
set -euo pipefail

login=0
if [ "${1:-}" = "--login" ]; then
  login=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--login] BUILD_DIR" >&2
  exit 2
fi
module="$1/libkestrel.so"
if [ ! -f "$module" ]; then
  echo "check_bitlbee: $module not found (build the kestrel target first)" >&2
  exit 2
fi
for tool in bitlbee python3 pkg-config; do
  command -v "$tool" >/dev/null || { echo "check_bitlbee: $tool is not installed" >&2; exit 2; }
done
plugindir=$(pkg-config --variable=plugindir purple)
if [ -z "$plugindir" ] || [ ! -d "$plugindir" ]; then
  echo "check_bitlbee: no libpurple plugin folder" >&2
  exit 2
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "check_bitlbee: needs root or sudo to write $plugindir" >&2; exit 2; }
  sudo="sudo"
fi
# Another installed copy would register the protocol first and answer in place of this build.
for other in "$plugindir"/*kestrel*; do
  if [ -e "$other" ]; then
    echo "check_bitlbee: $other is already installed; remove it first so that this build is the one checked" >&2
    exit 2
  fi
done

# The login needs a test build, whose plugin reads the simulator's address from the environment, and the simulator.
# The session-host helper answers the pairing-code request as well as showing QR codes.
sim=""
preload=""
if [ "$login" = 1 ]; then
  if ! grep -q '^KESTREL_TESTING:BOOL=ON' "$1/CMakeCache.txt" 2>/dev/null; then
    echo "check_bitlbee: --login needs a test build (KESTREL_TESTING=ON); $1 is none" >&2
    exit 2
  fi
  sim="$1/tests/session_host/kestrel_session_host_sim"
  if [ ! -x "$sim" ]; then
    echo "check_bitlbee: $sim not found (build the kestrel_session_host_sim target)" >&2
    exit 2
  fi
  # A sanitizer build's runtime must be in BitlBee before the plugin is loaded.
  if grep -q '^KESTREL_SANITIZE:BOOL=ON' "$1/CMakeCache.txt"; then
    for lib in libasan.so libubsan.so; do
      path=$(${CXX:-c++} -print-file-name="$lib")
      [ -f "$path" ] && preload="${preload:+$preload:}$path"
    done
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bitlbee-XXXXXX")
installed="$plugindir/libkestrel-check-$$.so"
bitlbee_pid=""
sim_pid=""
cleanup() {
  if [ -n "$bitlbee_pid" ]; then
    kill "$bitlbee_pid" 2>/dev/null || true
    wait "$bitlbee_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  $sudo rm -f "$installed"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

$sudo install -m 0644 "$module" "$installed"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/users"
cat >"$work/bitlbee.conf" <<EOF
[settings]
RunMode = ForkDaemon
DaemonInterface = 127.0.0.1
DaemonPort = $port
AuthMode = Open
MotdFile = /dev/null
PidFile = $work/bitlbee.pid
EOF
if [ "$login" = 1 ]; then
  mkfifo "$work/sim.in"
  exec 4<>"$work/sim.in"  # held open: the helper runs until its input ends
  "$sim" <&4 >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  ready=""
  for _ in $(seq 200); do
    ready=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    case "$ready" in ready*) break ;; esac
    sleep 0.05
  done
  case "$ready" in
    ready*) ;;
    *) echo "check_bitlbee: the simulator did not start" >&2; cat "$work/sim.err" >&2; exit 2 ;;
  esac
  export KESTREL_TEST_WS_URL=$(printf '%s\n' "$ready" | sed -n 's/.* url=\([^ ]*\).*/\1/p')
  export KESTREL_TEST_ROOT_KEY=$(printf '%s\n' "$ready" | sed -n 's/.* root_key=\([^ ]*\).*/\1/p')
  export KESTREL_CHECK_LOGIN=1
fi

# -n keeps the master process in front, so its pid is ours to stop; each client gets a forked child of it (and
# inherits the environment above).
if [ -n "$preload" ]; then
  LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
    bitlbee -F -n -c "$work/bitlbee.conf" -d "$work/users" >"$work/bitlbee.log" 2>&1 &
else
  bitlbee -F -n -c "$work/bitlbee.conf" -d "$work/users" >"$work/bitlbee.log" 2>&1 &
fi
bitlbee_pid=$!

status=0
python3 - "$port" <<'EOF' || status=$?
import os
import socket
import sys
import time

port = int(sys.argv[1])
deadline = time.time() + 20
sock = None
while sock is None:
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        if time.time() > deadline:
            print("check_bitlbee: BitlBee does not listen on port %d" % port)
            sys.exit(2)
        time.sleep(0.1)
sock.settimeout(0.5)
buffer = b""
transcript = []


def send(line):
    transcript.append(">> " + line)
    sock.sendall((line + "\r\n").encode())


def read_until(predicate, seconds=10):
    """Collects lines until one satisfies the predicate; returns the lines read."""
    global buffer
    lines = []
    end = time.time() + seconds
    while time.time() < end:
        while b"\r\n" in buffer:
            raw, buffer = buffer.split(b"\r\n", 1)
            line = raw.decode("utf-8", "replace")
            if line.startswith("PING"):
                sock.sendall(("PONG" + line[4:] + "\r\n").encode())
                continue
            transcript.append("<< " + line)
            lines.append(line)
            if predicate(line):
                return lines
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        buffer += chunk
    return lines


def from_root(line):
    return line.startswith(":root!") and " :" in line


def root_text(lines):
    return "\n".join(line.split(" :", 1)[1] for line in lines if from_root(line))


send("NICK kcheck")
send("USER kcheck 0 * :kestrel check")
read_until(lambda line: " 001 " in line)
read_until(lambda line: " JOIN " in line and "&bitlbee" in line, 5)
read_until(lambda line: False, 1)

send("PRIVMSG &bitlbee :register kestrel-check-password")
read_until(lambda line: from_root(line) and "egistered" in line, 5)

send("PRIVMSG &bitlbee :help purple")
help_lines = read_until(lambda line: False, 3)
help_text = root_text(help_lines)

send("PRIVMSG &bitlbee :account add vireo-kestrel 491701234567@s.whatsapp.net")
add_lines = read_until(lambda line: from_root(line) and "ccount" in line, 5)
add_text = root_text(add_lines)

send("PRIVMSG &bitlbee :account list")
list_text = root_text(read_until(lambda line: from_root(line) and "End of account list" in line, 5))

# The account's settings as BitlBee keeps them, the plugin's options among them (informational; "help purple
# vireo-kestrel" would stop at BitlBee's 2 KiB limit for one reply).
send("PRIVMSG &bitlbee :account vireo-kestrel set")
read_until(lambda line: from_root(line) and "display-message-id" in line, 10)
read_until(lambda line: False, 1)

# With the simulator: the account logs in, and the linking QR code arrives as a message from "Logon QR Code".
login = os.environ.get("KESTREL_CHECK_LOGIN") == "1"
qr_shown = False
if login:
    send("PRIVMSG &bitlbee :account vireo-kestrel on")
    qr_lines = read_until(lambda line: "linked_devices#" in line, 30)
    qr_shown = any("linked_devices#" in line for line in qr_lines) and any(
        "Please enter pairing code" in line for line in qr_lines)
    send("PRIVMSG &bitlbee :account vireo-kestrel off")
    read_until(lambda line: False, 1)

send("QUIT :done")
read_until(lambda line: False, 1)
sock.close()

print("\n".join(transcript))
listed = "vireo-kestrel" in help_text and "WhatsApp (kestrel)" in help_text
accepted = "Account successfully added" in add_text and "vireo-kestrel" in list_text
print("check_bitlbee: help purple lists the protocol: %s" % ("yes" if listed else "NO"))
print("check_bitlbee: account add accepts it: %s" % ("yes" if accepted else "NO"))
if login:
    print("check_bitlbee: the login shows the QR text: %s" % ("yes" if qr_shown else "NO"))
sys.exit(0 if listed and accepted and (qr_shown or not login) else 1)
EOF

if [ "$status" -ne 0 ]; then
  echo "check_bitlbee: BitlBee log:" >&2
  sed 's/^/  /' "$work/bitlbee.log" >&2 || true
fi
exit "$status"
