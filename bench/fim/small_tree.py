#!/usr/bin/python3
"""Makes the small-file tree of the integrity road: <count> files of 64 to 1,024 bytes each
(random sizes and bytes from a fixed seed, so every run scans the same tree), 500 to a folder.
Does nothing when the directory already holds that tree (its "complete" mark names the count).

  small_tree.py <directory> <count>
"""
import os
import random
import sys

directory, count = sys.argv[1], int(sys.argv[2])
mark = os.path.join(directory, ".complete")
try:
    with open(mark) as done:
        if done.read().strip() == str(count):
            sys.exit(0)
except FileNotFoundError:
    pass

generator = random.Random(45)
per_folder = 500
for n in range(count):
    folder = os.path.join(directory, "d%04d" % (n // per_folder))
    if n % per_folder == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.dat" % n), "wb") as out:
        out.write(generator.randbytes(generator.randint(64, 1024)))
with open(mark, "w") as done:
    done.write("%d\n" % count)
