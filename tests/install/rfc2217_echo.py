"""An RFC 2217 port for the consumer programs: ser2net on 127.0.0.1 with a
pty behind it whose far end sends back what it gets. Prints the TCP port,
then serves until it is terminated."""
import os, select, signal, socket, subprocess, sys, time, tty

work = sys.argv[1]
master, slave = os.openpty()
tty.setraw(master)
peer = os.ttyname(slave)
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
config = os.path.join(work, "ser2net.yaml")
with open(config, "w") as out:
    out.write("connection: &port\n"
              f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
              f"  connector: serialdev,{peer},115200n81,local\n"
              "  options:\n    kickolduser: true\n")
server = subprocess.Popen(["ser2net", "-n", "-u", "-c", config, "-P",
                           os.path.join(work, "ser2net.pid")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
signal.signal(signal.SIGTERM, lambda *_: (server.terminate(), server.wait(), sys.exit(0)))
for _ in range(100):
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            break
    time.sleep(0.05)
print(port, flush=True)
os.close(slave)
deadline = time.monotonic() + 120  # bounded, whatever the caller does
while time.monotonic() < deadline:
    ready, _, _ = select.select([master], [], [], 1.0)
    if ready:
        try:
            data = os.read(master, 4096)
        except OSError:
            continue  # no one on the other side yet
        os.write(master, data)
server.terminate()
server.wait()
