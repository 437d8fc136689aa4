#!/usr/bin/python3
# A stand-in for the Pellor runtime, embedded by the tests as the
# executable image (the real one is a macOS program that exists for no
# platform here). It checks what the adapter hands it on its own terms:
# started as "<folder>/quaylet-pellor --stdin" with "pellorproxy.dylib"
# beside it, both mode 0700; one line of compact JSON with keys in byte
# order at every level, "<", ">" and "&" escaped, the SOCKS inbound with
# udp false and a 64-digit hex password, the user at level 0. Any failed
# check ends it with status 2 (the adapter then reports that the runtime
# rejected its configuration).
#
# What it does next depends on the user id (the adapter's identity):
#   anything else  runs microsocks on the configured port, user "quaylets"
#                  and the password, and stops it and itself when its input
#                  closes or on SIGTERM
#   exit           exits at once
#   no-listen      never listens; exits when its input closes
#   stubborn       never listens and ignores the end of its input
#   foreign        a process outside its own tree takes the port; it never
#                  listens itself; exits when its input closes
import json, os, re, signal, socket, subprocess, sys, threading, time


def fail(why):
    sys.stderr.write("fake runtime: " + why + "\n")
    sys.exit(2)


if sys.argv[1:] != ["--stdin"]:
    fail("arguments %r" % sys.argv[1:])
folder = os.path.dirname(os.path.abspath(sys.argv[0]))
for name in ("quaylet-pellor", "pellorproxy.dylib"):
    mode = os.stat(os.path.join(folder, name)).st_mode & 0o777
    if mode != 0o700:
        fail("%s has mode %o" % (name, mode))

line = sys.stdin.buffer.readline()
if not line.endswith(b"\n"):
    fail("no line feed")
text = line[:-1].decode()
config = json.loads(text)
canonical = json.dumps(config, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
canonical = canonical.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
if canonical != text:
    fail("not compact, sorted and escaped: " + text)

inbound = config["inbounds"][0]
settings = inbound["settings"]
account = settings["accounts"][0]
user = config["outbounds"][0]["settings"]["vnext"][0]["users"][0]
if settings["udp"] is not False or settings["auth"] != "password" or inbound["listen"] != "127.0.0.1":
    fail("inbound " + json.dumps(inbound))
if type(user["level"]) is not int or user["level"] != 0:
    fail("level " + json.dumps(user))
if account["user"] != "quaylets" or not re.fullmatch(r"[0-9a-f]{64}", account["pass"]):
    fail("account " + json.dumps(account))
if config["log"] != {"loglevel": "none"} or config["outbounds"][0]["protocol"] != "qz":
    fail("log or outbound")
port = inbound["port"]
mode = user["id"]


def wait_input_end():
    while sys.stdin.buffer.read(4096):
        pass


if mode == "exit":
    sys.exit(3)
if mode == "no-listen":
    wait_input_end()
    sys.exit(0)
if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    wait_input_end()
    while True:
        time.sleep(60)
if mode == "foreign":
    if os.fork() == 0:
        if os.fork() == 0:
            # The grandchild, whose parent exits at once: it belongs to no
            # process below the runtime.
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(16)
            time.sleep(12)
            os._exit(0)
        os._exit(0)
    os.wait()
    wait_input_end()
    sys.exit(0)

socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "quaylets", "-P", account["pass"]],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(*_):
    socks.kill()
    os._exit(0)


signal.signal(signal.SIGTERM, stop)
threading.Thread(target=lambda: (wait_input_end(), stop()), daemon=True).start()
socks.wait()
