"""Prints the mails of a maildir as python's own mail parser reads them, oldest first: per
mail one "name<TAB>hex of the UTF-8 value" line per field, then "--".

usage: read_maildir.py MAILDIR
"""
import email
import email.policy
import mailbox
import os
import re
import sys

folder = sys.argv[1]
if not os.path.isdir(folder):
    sys.exit(0)
box = mailbox.Maildir(folder, factory=None, create=False)


def delivery_order(key):
    # python's maildir names a mail "seconds.M<microseconds>P<pid>Q<count>.host", the
    # microseconds unpadded: as text, .M99999 sorts after .M100000 of the same second.
    found = re.match(r"(\d+)\.M(\d+)P(\d+)Q(\d+)", key)
    if not found:
        return (float("inf"), 0, 0, key)
    seconds, micros, _, count = (int(v) for v in found.groups())
    return (seconds, micros, count, key)


for key in sorted(box.keys(), key=delivery_order):
    raw = box.get_bytes(key)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    fields = {
        "subject": str(msg["subject"]),
        "from": str(msg["from"]),
        "to": str(msg["to"]),
        "rcpt": str(msg["X-RcptTo"]),
        "mailfrom": str(msg["X-MailFrom"]),
        "cte": str(msg["Content-Transfer-Encoding"]),
        "charset": str(msg.get_content_charset()),
        "body": msg.get_content().replace("\r\n", "\n"),
        "raw": raw,
    }
    for name, value in fields.items():
        data = value if isinstance(value, bytes) else value.encode("utf-8")
        print(name + "\t" + data.hex())
    print("--")
