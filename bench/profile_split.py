#!/usr/bin/env python3
"""Where the agent's processor time went in the warm scans of a bench/scan.sh run recorded by
bench/profile.sh: reads `perf script -F comm,pid,tid,time,ip,sym,dso` on stdin and prints, per scan
in ms, the session helper, the agent's encoder threads ("encode") and its other threads, each split
by the sample's leaf frame and kernel call chain into the parts of the page's road.

The runs alternate agent and scanimage, so a warm agent scan lies between the end of one scanimage
run and the start of the next; the first scan (before the first scanimage run) is left out.
Usage: profile_split.py [SAMPLES_PER_SECOND]   (default 2000, perf record's -F)"""
import collections
import re
import sys

HZ = float(sys.argv[1]) if len(sys.argv) > 1 else 2000.0
HEAD = re.compile(r"^\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):")
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")

ZEROING = re.compile(r"clear_page|init_pages_in_batches|clear_huge_page|folio_zero|clear_subpage")
GIVEN_BACK = re.compile(r"munmap|unmap_region|zap_|exit_mmap|release_pages|free_pages|tlb_finish|madvise")
TCP = re.compile(r"tcp_|skb|__sys_sendto|sock_|inet_|loopback|ip_")
WAKE_UPS = re.compile(r"futex|schedule|wake|pipe|ep_poll|do_epoll|__x64_sys_read|__x64_sys_write|ppoll")


def read_samples(lines):
    """[comm, pid, tid, time, [(symbol, dso), ...]], the leaf frame first."""
    samples = []
    for line in lines:
        head = HEAD.match(line)
        if head and not line.startswith("\t"):
            samples.append([head.group(1), int(head.group(2)), int(head.group(3)), float(head.group(4)), []])
            continue
        frame = FRAME.match(line)
        if frame and samples:
            samples[-1][4].append((frame.group(1), frame.group(2)))
    return samples


def part_of_road(frames):
    """The part of the page's road a sample's frames belong to."""
    leaf, dso = frames[0] if frames else ("?", "?")
    chain = " ".join(symbol for symbol, _ in frames)
    if dso == "[kernel.kallsyms]":
        if ZEROING.search(chain):
            return "kernel: zeroing fresh pages"
        if GIVEN_BACK.search(chain):
            return "kernel: pages given back (munmap, madvise, exit)"
        if "exc_page_fault" in chain:
            return "kernel: other page-fault work"
        if TCP.search(chain):
            return "kernel: TCP over loopback"
        if WAKE_UPS.search(chain):
            return "kernel: wake-ups, futex, pipes, poll"
        return "kernel: other"
    library = dso.rsplit("/", 1)[-1]
    if "turbojpeg" in dso or "libjpeg" in dso:
        return "JPEG encoder (libjpeg-turbo)"
    if re.search(r"deflate|isal|spng|libz", dso):
        return "PNG: " + library
    if re.search(r"png::|Deflate|deflate|Lz", leaf):
        return "PNG: the agent's filters and deflate pieces"
    if "libcrypto" in dso or "libssl" in dso:
        return "TLS (libcrypto, libssl)"
    if re.search(r"[Bb]ase64", leaf):
        return "Base64"
    if re.search(r"mem(move|cpy)", leaf):
        return "copies (memcpy, memmove)"
    if re.search(r"memset", leaf):
        return "memset"
    if "libc.so" in dso:
        return "libc, other"
    return "other: " + library


def main():
    samples = read_samples(sys.stdin)
    agent = next((s[1] for s in samples if s[0] == "encode"), None)
    if agent is None:
        print("profile_split: no encoder thread in the samples")
        return
    helpers = {s[1] for s in samples if s[0] in ("merivantis-scan", "sane-session") and s[1] != agent}
    runs = collections.defaultdict(list)
    for s in samples:
        if s[0] == "scanimage":
            runs[s[1]].append(s[3])
    spans = sorted((min(v), max(v)) for v in runs.values())
    windows = [(spans[i][1], spans[i + 1][0]) for i in range(len(spans) - 1)]
    if not windows:
        print("profile_split: fewer than two scanimage runs, so no warm scan between them")
        return

    tally = collections.Counter()
    for comm, pid, _, time, frames in samples:
        if pid != agent and pid not in helpers:
            continue
        if not any(start <= time <= end for start, end in windows):
            continue
        who = "session helper" if pid != agent else ("encoder threads" if comm == "encode" else "agent, other threads")
        tally[(who, part_of_road(frames))] += 1

    def ms(count):
        return count * 1000.0 / HZ / len(windows)

    print("warm scans: %d; the agent and its helper, processor time per scan: %.0f ms"
          % (len(windows), ms(sum(tally.values()))))
    for who in ("session helper", "agent, other threads", "encoder threads"):
        mine = {part: n for (w, part), n in tally.items() if w == who}
        print("  %-58s %7.1f ms" % (who, ms(sum(mine.values()))))
        for part, n in sorted(mine.items(), key=lambda kv: -kv[1]):
            if ms(n) >= 0.5:
                print("      %-54s %7.1f ms" % (part, ms(n)))
    kernel = collections.Counter()
    for (_, part), n in tally.items():
        if part.startswith("kernel"):
            kernel[part] += n
    print("  the kernel, all of them:")
    for part, n in kernel.most_common():
        print("      %-54s %7.1f ms" % (part, ms(n)))


main()
