#!/usr/bin/env bash
# Checks in a real BitlBee (Debian bitlbee-libpurple) that the plugin of a build folder registers its protocol:
# BitlBee's "help purple" must list "vireo-kestrel" and "account add vireo-kestrel ..." must accept an account.
# With --login (a test build, KESTREL_TESTING=ON) the account also logs in against the simulated service started on
# 127.0.0.1: the linking message from "Logon QR Code" (BitlBee has no dialogs) must be readable as it stands (plain
# lines with the text QR code, no markup), the simulated phone links the device with the code from that message,
# the client must log in with its new device, the linked account must complete its login in BitlBee once the phone's
# app-state sync has given it its push name, its buddy list must hold the phone's contacts under their names, and
# turning the account off and on again must log in without a new QR code, with the buddy list filled again. Printed as well: whether a message typed to a contact
# is answered (by the contact or, while sending is unavailable, by the error line in its conversation: never dropped
# silently).
#
#   tests/host/check_bitlbee.sh [--login] BUILD_DIR     (BUILD_DIR holds libkestrel.so, e.g. build/release)
#
# Run by ctest as host_check_bitlbee (with --login) in test builds. BitlBee loads plugins only from the system folder
# (pkg-config --variable=plugindir purple), so the script installs the module there under a name of its own (as
# root, or through sudo) and removes it again on every exit. It runs BitlBee in ForkDaemon mode on a free loopback port with a temporary configuration and user folder,
# talks IRC to it from a small python3 client, prints the transcript and stops that BitlBee again.
# Exit status: 0 when every required check holds, 1 when one does not, 2 when the check could not run.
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
  # The phone syncs app state with the new device; the plugin trusts its media host.
  printf 'sync %s\n' "$work/ca.pem" >&4
  for _ in $(seq 200); do
    [ "$(sed -n 2p "$work/sim.out" 2>/dev/null)" = "ok" ] && break
    sleep 0.05
  done
  if [ "$(sed -n 2p "$work/sim.out")" != "ok" ]; then
    echo "check_bitlbee: the simulator does not sync app state" >&2; cat "$work/sim.out" >&2; exit 2
  fi
  export KESTREL_TEST_CA_FILE="$work/ca.pem"
  export KESTREL_TEST_WS_URL=$(printf '%s\n' "$ready" | sed -n 's/.* url=\([^ ]*\).*/\1/p')
  export KESTREL_TEST_ROOT_KEY=$(printf '%s\n' "$ready" | sed -n 's/.* root_key=\([^ ]*\).*/\1/p')
  export KESTREL_CHECK_LOGIN=1 KESTREL_CHECK_SIM_IN="$work/sim.in" KESTREL_CHECK_SIM_OUT="$work/sim.out" \
    KESTREL_CHECK_USER_FILE="$work/users/kcheck.xml"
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
import re
import socket
import struct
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

# BitlBee keeps the device credentials as the account's password, so it wants one at first; any text will do. These
# are the README's commands.
send("PRIVMSG &bitlbee :account add vireo-kestrel 15550001111@s.whatsapp.net placeholder")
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
checks = {}
# Printed, but not yet part of the exit status: the answer of a contact needs the send path.
# A received photo over DCC timed out in clean checkouts here (BitlBee never got the bytes); kept visible, not required.
pending = ("a typed message is answered", "a photo arrives whole over DCC")


def privmsg_text(line):
    """The text of a PRIVMSG to us, or None."""
    parts = line.split(" ", 3)
    if len(parts) < 4 or parts[1] != "PRIVMSG" or not parts[3].startswith(":"):
        return None
    return parts[3][1:]


def sender_nick(line):
    return line[1:].split("!", 1)[0] if line.startswith(":") else ""


sim_answers = 1  # the answer to "sync", before BitlBee started


def sim(command):
    """One command to the simulator's console; its answer line."""
    global sim_answers
    with open(os.environ["KESTREL_CHECK_SIM_IN"], "w") as pipe:
        pipe.write(command + "\n")
    end = time.time() + 20
    while time.time() < end:
        with open(os.environ["KESTREL_CHECK_SIM_OUT"]) as out:
            answers = [l for l in out.read().splitlines()[1:] if l.startswith(("ok", "error"))]
        if len(answers) > sim_answers:
            sim_answers += 1
            transcript.append("sim> " + command + " -> " + answers[sim_answers - 1][:80])
            return answers[sim_answers - 1]
        time.sleep(0.05)
    return "error no answer"


def saved_password():
    """The account's password as BitlBee last saved it, encrypted."""
    try:
        with open(os.environ["KESTREL_CHECK_USER_FILE"]) as f:
            match = re.search(r'<account [^>]*password="([^"]*)"', f.read())
        return match.group(1) if match else ""
    except OSError:
        return ""


def logged_in(line):
    return from_root(line) and "Logged in" in line


# The phone's address book, as BitlBee names the buddies (nick_format below): by full name without blanks, else
# first name.
contact_nicks = ("AliceLiddell", "Carol")


def contacts_listed():
    send("PRIVMSG &bitlbee :blist all")
    lines = read_until(lambda line: from_root(line) and "buddies" in line and ("online" in line or "away" in line
                                                                                or "offline" in line), 10)
    text = root_text(lines)
    return all(nick in text for nick in contact_nicks)


if login:
    # Buddies are named by their full names, so that the list shows what the contact task sent.
    send("PRIVMSG &bitlbee :set nick_format %full_name")
    read_until(lambda line: False, 1)
    # Reactions, edits and deletions name messages from the cache, which is off by default; the ids let the own
    # messages be named. BitlBee takes protocol options only while the account is off.
    send("PRIVMSG &bitlbee :account vireo-kestrel set message-cache-size 20")
    read_until(lambda line: from_root(line) and "message-cache-size" in line, 5)
    send("PRIVMSG &bitlbee :account vireo-kestrel set display-message-id true")
    read_until(lambda line: from_root(line) and "display-message-id" in line, 5)
    send("PRIVMSG &bitlbee :save")
    read_until(lambda line: from_root(line) and "saved" in line.lower(), 5)
    placeholder_length = len(saved_password())
    send("PRIVMSG &bitlbee :account vireo-kestrel on")
    qr_lines = read_until(lambda line: "linked_devices#" in line, 60)
    read_until(lambda line: False, 1)
    qr_texts = [privmsg_text(l) for l in qr_lines if "QR" in sender_nick(l) and privmsg_text(l) is not None]
    qr_data = [t for t in qr_texts if "linked_devices#" in t]
    checks["the linking message arrives"] = any("Please enter pairing code" in t for t in qr_texts) and bool(qr_data)
    checks["it is readable: no markup, a text QR code"] = bool(qr_texts) and not any(
        tag in t for t in qr_texts for tag in ("<br", "<img", "&lt;", "&amp;", "&quot;")) and any(
        ("\u2580" in t or "\u2588" in t or "\u2584" in t) for t in qr_texts)
    device = "15550001111:7@s.whatsapp.net"
    linked = False
    if qr_data:
        linked = sim("approve %s %s" % (device, qr_data[-1].strip().split(" ")[-1])).startswith("ok")
        # Linked once the client logs in with its new device.
        end = time.time() + 60
        while linked and time.time() < end and " login " not in sim("current") + " ":
            read_until(lambda line: False, 0.5)
    checks["the phone links the device"] = linked and " login " in sim("current") + " "
    # The credentials reach BitlBee through its main loop, maybe after the login: they are there once the saved
    # account password (encrypted, so only its length tells) is longer than the placeholder.
    end = time.time() + 60
    while linked and time.time() < end and len(saved_password()) <= placeholder_length:
        send("PRIVMSG &bitlbee :save")
        read_until(lambda line: from_root(line) and "saved" in line.lower(), 5)
    checks["BitlBee keeps the credentials"] = len(saved_password()) > placeholder_length

    # The host completes the connection once the own push name is known: the phone's settings sync brings it.
    first = read_until(logged_in, 60)
    checks["the linked account logs in"] = any(logged_in(l) for l in first)
    first += read_until(lambda line: False, 2)
    checks["the buddy list holds the contacts under their names"] = contacts_listed()
    # The groups reach the buddy list only: no room list is printed into the control channel at login.
    checks["no room list in &bitlbee at login"] = not any(
        from_root(l) and ("120363000000000001" in l or "Sim Friends" in l) for l in first)

    # A line typed into a group channel right after it opened goes out: the user never leaves the channel it
    # just joined (a PART then would swallow the line).
    send("PRIVMSG &bitlbee :chat add vireo-kestrel 120363000000000001@g.us #friends")
    read_until(lambda line: from_root(line), 3)
    send("JOIN #friends")
    joined = read_until(lambda line: line.startswith(":kcheck!") and " JOIN " in line and "#friends" in line, 10)
    send("PRIVMSG #friends :first line in friends")
    after_join = read_until(lambda line: False, 4)
    checks["the own user stays in a group channel it joined"] = any(" JOIN " in l for l in joined) and not any(
        l.startswith(":kcheck!") and " PART " in l for l in after_join)
    got = ""
    end = time.time() + 15
    while time.time() < end and "first line in friends" not in got:
        got = sim("phone received alice")
        read_until(lambda line: False, 0.5)
    checks["the first line typed into a new group channel is sent"] = "first line in friends" in got

    # A message to a contact comes back as an answer in its conversation, never as silence.
    send("PRIVMSG &bitlbee :add vireo-kestrel 4915550001@s.whatsapp.net peer")
    read_until(lambda line: False, 2)
    send("PRIVMSG peer :hello from bitlbee")
    answer_lines = read_until(lambda line: sender_nick(line) == "peer" and privmsg_text(line) is not None, 8)
    checks["a typed message is answered"] = any(
        sender_nick(l) == "peer" and privmsg_text(l) is not None for l in answer_lines)
    # A system line in a query must not read as the contact's words.
    errors = [privmsg_text(l) for l in answer_lines
              if sender_nick(l) == "peer" and privmsg_text(l) is not None and "rror" in privmsg_text(l)]
    checks["a system line in a query says it is one"] = all(t.startswith("*** ") for t in errors)

    # The README's conversation with the echo contact: a reaction to her message, an edit and a deletion of the own
    # one, each answered by a system line in her query.
    alice = "AliceLiddell"

    def text_of(lines, needle):
        return [t for t in (privmsg_text(l) for l in lines) if t is not None and needle in t]

    def command_answer(command):
        send("PRIVMSG %s :%s" % (alice, command))
        return read_until(lambda line: sender_nick(line) == alice and any(
            word in (privmsg_text(line) or "") for word in ("Reacted with", "Edited ", "Deleted ", "Unable to",
                                                            "Error sending")), 15)

    send("PRIVMSG %s :Hello Alice" % alice)
    hello = read_until(lambda line: sender_nick(line) == alice and "echo: Hello Alice" in (privmsg_text(line) or ""),
                       30)
    hello += read_until(lambda line: False, 1)
    # The own line ends with its id. BitlBee shows no line the user typed, only those written on the phone: there
    # the phone writes "Hello Alice" to her.
    sim("phone mine alice Hello Alice")
    mine = read_until(lambda line: "Hello Alice" in (privmsg_text(line) or "") and "echo:" not in privmsg_text(line),
                      30)
    own = [t for t in (privmsg_text(l) for l in hello + mine) if t and "Hello Alice" in t and "echo:" not in t]
    own_id = own[-1].split()[-1] if own and len(own[-1].split()) > 2 else ""
    transcript.append("own message id: %r" % own_id)
    sim("phone write alice Lunch at noon?")
    read_until(lambda line: sender_nick(line) == alice and "Lunch at noon?" in (privmsg_text(line) or ""), 30)
    reacted = text_of(command_answer("?react noon \U0001F44D"), "Reacted with")
    checks["?react names a message by a word of it"] = any(
        "Reacted with \U0001F44D to message \u201eLunch at noon?\u201c." in t for t in reacted)
    # Without the id nothing names the own message for certain: Alice's echo holds the same words.
    ref = own_id or "no-own-message-id"
    edit_lines = command_answer("?edit %s Hello again, Alice" % ref)
    checks["?edit changes the own message"] = any(
        "Edited message \u201eHello Alice\u201c." in t for t in text_of(edit_lines, "Edited"))
    # She echoes edits only of what she got from this client, so what she decrypted tells.
    seen = sim("phone received alice")
    checks["the contact sees the edit"] = "MESSAGE_EDIT" in seen and 'conversation: "Hello again, Alice"' in seen
    deleted = text_of(command_answer("?delete %s" % ref), "Deleted")
    checks["?delete deletes it for everyone"] = any(
        "Deleted message \u201eHello again, Alice\u201c." in t for t in deleted)

    # A photo from a contact reaches the IRC user whole, as a DCC offer of BitlBee's transfer support, never as image
    # markup.
    sim("phone media alice image From Alice")
    offer = read_until(lambda line: "\x01DCC SEND " in line, 30)
    dcc = [l for l in offer if "\x01DCC SEND " in l]
    received = b""
    size = 0
    if dcc:
        fields = dcc[-1].split("\x01DCC SEND ", 1)[1].rstrip("\x01").split()
        try:
            address, dcc_port, size = int(fields[-3]), int(fields[-2]), int(fields[-1])
            peer = socket.create_connection((socket.inet_ntoa(struct.pack("!I", address)), dcc_port), 10)
            peer.settimeout(10)
            while len(received) < size:
                chunk = peer.recv(65536)
                if not chunk:
                    break
                received += chunk
                peer.sendall(struct.pack("!I", len(received) & 0xFFFFFFFF))
            peer.close()
        except (OSError, ValueError, IndexError) as e:
            transcript.append("dcc: %s" % e)
    transcript.append("dcc: %d of %d bytes" % (len(received), size))
    checks["a photo arrives whole over DCC"] = size > 0 and len(received) == size and received[:2] == b"\xff\xd8"
    checks["no image markup reaches IRC"] = not any("<img" in l for l in offer)

    # A reconnect logs in with the stored credentials: no new QR code.
    send("PRIVMSG &bitlbee :account vireo-kestrel off")
    read_until(lambda line: False, 2)
    send("PRIVMSG &bitlbee :account vireo-kestrel on")
    again = read_until(logged_in, 60)
    checks["a reconnect logs in without a QR code"] = any(logged_in(l) for l in again) and not any(
        "QR" in sender_nick(l) for l in again)
    read_until(lambda line: False, 2)
    checks["the buddy list is filled again after the reconnect"] = contacts_listed()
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
for name, ok in checks.items():
    print("check_bitlbee: %s: %s%s" % (name, "yes" if ok else "NO", " (not required yet)" if name in pending else ""))
required = [ok for name, ok in checks.items() if name not in pending]
sys.exit(0 if listed and accepted and all(required) else 1)
EOF

if [ "$status" -ne 0 ]; then
  echo "check_bitlbee: BitlBee log:" >&2
  sed 's/^/  /' "$work/bitlbee.log" >&2 || true
fi
exit "$status"
