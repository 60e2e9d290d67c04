#!/usr/bin/env python3
# Stands in for zelnor-window in a test: it says the page is loaded, connects a game, stops
# reading its channel and calls once more, then waits to be ended. What it was answered to
# the connect goes to $ZELNOR_TEST_CONNECT_ANSWER.
import ctypes
import json
import os
import signal
import socket

# Ends with the application, whatever becomes of it.
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
channel = socket.socket(fileno=3)


def send(message):
    channel.sendall((json.dumps(message) + '\n').encode())


send({'t': 'loaded'})
send({'t': 'call', 'id': 1, 'method': 'ConnectGame',
      'args': [1, 'بازی آزمایشی', ['game.exe'], '127.0.0.1', 443, '']})
received = b''
answer = None
while answer is None:
    chunk = channel.recv(65536)
    if not chunk:
        break
    received += chunk
    *lines, received = received.split(b'\n')
    for line in lines:
        message = json.loads(line)
        if message.get('t') == 'reply' and message.get('id') == 1:
            answer = message
target = os.environ['ZELNOR_TEST_CONNECT_ANSWER']
with open(target + '.part', 'w') as out:
    json.dump(answer, out)
os.rename(target + '.part', target)
channel.shutdown(socket.SHUT_RD)
send({'t': 'call', 'id': 2, 'method': 'GetLiveStats', 'args': []})
while True:
    signal.pause()
