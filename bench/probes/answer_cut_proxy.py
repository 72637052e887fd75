#!/usr/bin/env python3
"""A proxy in front of pbxsim's command port that cuts the exchange's answer,
for job_answers.sh: it listens on a free loopback port and writes that port
to LISTEN_PORT_FILE; once the host has sent a command line (bytes with '='
then CR), it passes at most CUT more bytes of the exchange's answer and
closes the connection. With "once" as a fourth argument only the first
connection is cut. It prints nothing and runs until it is ended.
   answer_cut_proxy.py LISTEN_PORT_FILE TARGET_PORT CUT [once]"""
import socket, sys, threading

port_file, target, cut = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
once = len(sys.argv) > 4 and sys.argv[4] == "once"
connections = 0
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(5)
open(port_file, "w").write(str(server.getsockname()[1]))

def serve(host, cutting):
    exchange = socket.create_connection(("127.0.0.1", target))
    state = {"sent_command": False, "left": cut, "closed": False}
    def close():
        if not state["closed"]:
            state["closed"] = True
            for s in (host, exchange):
                try: s.shutdown(socket.SHUT_RDWR)
                except OSError: pass
                s.close()
    def upstream():
        seen = b""
        try:
            while True:
                data = host.recv(4096)
                if not data: break
                exchange.sendall(data)
                seen += data
                if b"=" in seen and b"\r" in seen[seen.index(b"="):]:
                    state["sent_command"] = True
        except OSError: pass
        close()
    threading.Thread(target=upstream, daemon=True).start()
    try:
        while True:
            data = exchange.recv(4096)
            if not data: break
            if state["sent_command"] and cutting:
                data = data[: state["left"]]
                state["left"] -= len(data)
                host.sendall(data)
                if state["left"] <= 0:
                    break
            else:
                host.sendall(data)
    except OSError: pass
    close()

while True:
    connection, _ = server.accept()
    connections += 1
    threading.Thread(target=serve, args=(connection, not once or connections == 1), daemon=True).start()
