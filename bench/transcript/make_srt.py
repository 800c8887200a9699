"""Writes an SRT of N cues (the same shape as the in-process benchmark)."""
import sys

n = int(sys.argv[1])
out = []
for i in range(n):
    def ts(s):
        ms = round(s * 1000)
        return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms % 3600000 // 60000, ms % 60000 // 1000, ms % 1000)
    spk = "Ann: " if i % 3 == 0 else ""
    out.append("%d\n%s --> %s\n%sCue number %d says something about the topic at hand.\n\n"
               % (i + 1, ts(i * 2.5), ts(i * 2.5 + 2.2), spk, i))
sys.stdout.write("".join(out))
