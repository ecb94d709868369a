#!/usr/bin/env python3
# Gives the spool of DIR exactly N pending files (the first N names in byte
# order), the rest delivered:  set_pending.py DIR N
import os, sys
spool, want = os.path.join(sys.argv[1], "spool"), int(sys.argv[2])
names = set(os.listdir(spool))
# A delivered file announced again after a restart can stand under both
# names (two links to one file); one of them is enough here.
for name in [n for n in names if n.endswith(".pending")]:
    if name[: -len("pending")] + "uploaded" in names:
        os.unlink(os.path.join(spool, name))
        names.discard(name)
names = sorted(names)
for i, name in enumerate(names):
    base, _, state = name.rpartition(".")
    if state not in ("pending", "uploaded"):
        continue
    target = "pending" if i < want else "uploaded"
    if state != target:
        os.rename(os.path.join(spool, name), os.path.join(spool, base + "." + target))
