#!/usr/bin/env python3
"""Prints the goal table and the detail tables of bench/run.sh from the rows a run saved.

    bench/report.py [DIR]      DIR defaults to bench/out beside this script

DIR holds what run.sh writes at the end of a run:
    latest-run.tsv        key<TAB>value: the run's settings and the facts of its machine and build
    latest-load.tsv       label bus conns rps p50_us p99_us errors hwm_kib cpu_s cpu_us_per_req elsewhere
    latest-floor.tsv      label threads settings walks/s mean_us cpu_us reached abandoned cpu_us_per_dec elsewhere
    latest-isolation.tsv  target alone|deep rps/p99_us/errors of the deep walks meanwhile (or -)
    latest-bracket.tsv    scenario round floor_before_us service_us floor_after_us
    latest-growth.tsv     max_hops reached floor_us service_us service_rps
    latest-pg-load.tsv    label conns rps p50_us p99_us errors hwm_kib cpu_s cpu_us_per_req server_us_per_req
                          bundles, then per bundle levels begin commit round_trips other, then
                          same-statements-as-the-floor (yes|no) and elsewhere
    latest-pg-floor.tsv   label threads walks/s mean_us p50_us p99_us cpu_us server_cpu_us reached levels
                          round_trips errors elsewhere

The text is the one the shell and awk report printed before it moved here, byte for byte, so the
helpers below follow awk's and bash's rules where they differ from Python's: awk compares two
numeric-looking strings as numbers, reads a number from a string's leading numeric part and divides
by zero into inf or nan; bash's `read` merges runs of tabs and its printf formats %f in long double.
Standard library only.
"""

import fractions
import math
import os
import re
import sys

# ---- awk's and bash's rules ------------------------------------------------------------------------

_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_SPECIAL = re.compile(r"[-+]?(?:inf(?:inity)?|nan)", re.IGNORECASE)
_STRNUM = re.compile(r"[ \t\n]*[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?[ \t\n]*\Z")


def _numeric_prefix(s):
    """The leading number of s as strtod reads it (after blanks), or None."""
    s = s.lstrip(" \t\n\r\f\v")
    m = _NUMBER.match(s) or _SPECIAL.match(s)
    return m.group(0) if m else None


def num(s):
    """awk's value of a string in arithmetic: its leading number, 0 without one."""
    p = _numeric_prefix(s)
    return float(p) if p is not None else 0.0


def _strnum(s):
    return _STRNUM.match(s) is not None


def eq(a, b):
    """awk's == between a field and a -v value: numbers if both look like numbers, else strings."""
    if _strnum(a) and _strnum(b):
        return float(a) == float(b)
    return a == b


def gt0(s):
    """awk's `field > 0`: a number comparison if the field looks like one, else a string one."""
    return float(s) > 0 if _strnum(s) else s > "0"


def div(a, b):
    """awk's a / b: IEEE division, where x/0 is inf and 0/0 is x86's default nan (its sign bit set,
    so glibc prints it as -nan)."""
    if b != 0:
        return a / b
    if math.isnan(a):
        return a
    if a == 0:
        return math.copysign(math.nan, -1.0)
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def square(a):
    """awk's a ^ 2, which is pow(): inf where it overflows (Python raises instead)."""
    try:
        return math.pow(a, 2)
    except OverflowError:
        return math.inf


def _ld_fixed(text, precision):
    """bash printf's %.Nf of a string: strtold's 64-bit significand, then exact rounding."""
    p = _numeric_prefix(text)
    if p is None:
        p = "0"
    if _SPECIAL.fullmatch(p):
        v = float(p)
        return ("-" if math.copysign(1.0, v) < 0 else "") + ("nan" if math.isnan(v) else "inf")
    q = fractions.Fraction(p.lstrip("+"))
    negative = p.startswith("-")
    q = abs(q)
    if q:
        e = q.numerator.bit_length() - q.denominator.bit_length() - 64
        while q / fractions.Fraction(2) ** e >= 2**64:
            e += 1
        while q / fractions.Fraction(2) ** e < 2**63:
            e -= 1
        m = round(q / fractions.Fraction(2) ** e)  # round() of a Fraction is half to even
        q = m * fractions.Fraction(2) ** e
    n = round(q * 10**precision)
    digits = str(n).rjust(precision + 1, "0")
    out = digits[: len(digits) - precision] + ("." + digits[-precision:] if precision else "")
    return ("-" if negative else "") + out


_SPEC = re.compile(r"%(-?)(\d*)(?:\.(\d+))?([sdf%])")


def _width(s):
    return len(s.encode("utf-8", "surrogateescape"))  # C printf pads by bytes


def _pad(s, flag, width):
    fill = " " * max(0, int(width or 0) - _width(s))
    return s + fill if flag == "-" else fill + s


def cfmt(fmt, *args, long_double=False):
    """C printf for %s, %d and %f with '-', width and precision. awk passes doubles (nan and inf as
    glibc spells them); bash (long_double) passes the argument's text to strtold."""
    args = list(args)
    out = []
    pos = 0
    for m in _SPEC.finditer(fmt):
        out.append(fmt[pos : m.start()])
        pos = m.end()
        flag, width, precision, conv = m.groups()
        if conv == "%":
            out.append("%")
            continue
        arg = args.pop(0) if args else ""
        if conv == "s":
            s = arg if isinstance(arg, str) else str(arg)
        elif conv == "d":
            s = str(int(num(arg) if isinstance(arg, str) else arg))
        elif long_double:
            s = _ld_fixed(arg, 6 if precision is None else int(precision))
        else:
            v = num(arg) if isinstance(arg, str) else arg
            if math.isfinite(v):
                s = "%.*f" % (6 if precision is None else int(precision), v)
            else:
                s = ("-" if math.copysign(1.0, v) < 0 else "") + ("nan" if math.isnan(v) else "inf")
        out.append(_pad(s, flag, width))
    out.append(fmt[pos:])
    return "".join(out)


def read_fields(line, count, separators="\t"):
    """bash's `IFS=SEPARATORS read -r v1 .. vN` of a line: whitespace separators strip and merge,
    and the last variable takes the rest of the line."""
    s = line.strip(separators)
    fields = []
    for _ in range(count - 1):
        cut = min((i for i in (s.find(c) for c in separators) if i >= 0), default=-1)
        if cut < 0:
            fields.append(s)
            s = ""
        else:
            fields.append(s[:cut])
            s = s[cut:].lstrip(separators)
    fields.append(s)
    return fields


def words(s):
    """The words of s as the shell's default IFS and awk's split(s, a, " ") cut them."""
    return [w for w in re.split(r"[ \t\n]+", s) if w]


# ---- the saved rows --------------------------------------------------------------------------------


def _read_text(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Rows:
    """One file of rows, as awk reads it (every line, split at each tab) and as `while read` does
    (whole lines only)."""

    def __init__(self, path):
        self.text = _read_text(path)
        lines = self.text.split("\n")
        self.complete = lines[:-1]  # `read` skips a last line without its newline
        self.awk = [line.split("\t") for line in (lines if lines[-1] else lines[:-1])]

    def __bool__(self):  # test -s
        return bool(self.text)

    def first(self, match, column):
        """Field COLUMN (1-based) of the first row that MATCH accepts, as `awk ... { print $c; exit }`."""
        for f in self.awk:
            if match(f):
                return f[column - 1] if column <= len(f) else ""
        return ""


def _field(f, i):
    return f[i - 1] if i <= len(f) else ""


def read_run(path):
    """latest-run.tsv: key<TAB>value, the value with \\t, \\n and \\\\ escaped."""
    run = {}
    for line in _read_text(path).split("\n"):
        key, sep, value = line.partition("\t")
        if sep:
            run[key] = re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n"}.get(m.group(1), m.group(1)), value)
    return run


# ---- the report ------------------------------------------------------------------------------------


class Report:
    def __init__(self, directory):
        def rows(name):
            return Rows(os.path.join(directory, f"latest-{name}.tsv"))

        self.run = read_run(os.path.join(directory, "latest-run.tsv"))
        self.load = rows("load")
        self.floor = rows("floor")
        self.isolation = rows("isolation")
        self.bracket = rows("bracket")
        self.growth = rows("growth")
        self.pg_load = rows("pg-load")
        self.pg_floor = rows("pg-floor")
        self.out = []

    def s(self, key):
        return self.run.get(key, "")

    def has(self, scenario):
        return f" {scenario} " in f" {self.s('scenarios')} "

    def echo(self, text=""):
        self.out.append(text + "\n")

    def printf(self, fmt, *args, **kw):
        self.out.append(cfmt(fmt, *args, **kw))

    # Lookups and figures, each as the shell helper of the same name printed it.

    def floor_value(self, label, threads, column, settings="walk-txn"):
        return self.floor.first(
            lambda f: eq(_field(f, 1), label) and eq(_field(f, 2), threads) and eq(_field(f, 3), settings), column
        )

    def load_value(self, label, bus, conns, column):
        return self.load.first(
            lambda f: eq(_field(f, 1), label) and eq(_field(f, 2), bus) and eq(_field(f, 3), conns), column
        )

    def pg_load_value(self, label, conns, column):
        return self.pg_load.first(lambda f: _field(f, 1) == label and eq(_field(f, 2), conns), column)

    def pg_floor_value(self, label, threads, column):
        return self.pg_floor.first(lambda f: _field(f, 1) == label and eq(_field(f, 2), threads), column)

    @staticmethod
    def ratio(a, b):
        if a != "" and b != "" and a != "-" and b != "-" and num(b) > 0:
            return cfmt("%.2f", div(num(a), num(b)))
        return "-"

    @staticmethod
    def fmt_num(value, fmt, scale="1"):
        return "-" if value in ("", "-") else cfmt(fmt, num(value) * num(scale))

    @staticmethod
    def verdict(value, op, limit):
        if value in ("", "-"):
            return "-"
        ok = num(value) <= num(limit) if op == "<=" else num(value) >= num(limit)
        return "met" if ok else "NOT MET"

    @staticmethod
    def mib(kib):
        return "-" if kib in ("", "-") else cfmt("%.1f", num(kib) / 1024)

    @staticmethod
    def ms(us):
        return "-" if us in ("", "-") else cfmt("%.3f", num(us) / 1000)

    def goal_row(self, *cells):
        self.printf("%-62s %16s %26s %7s %9s %8s\n", *cells)

    def bracket_median(self, scenario):
        """'service floor ratio rounds' of the median round (floor = the mean of the runs before and
        after), as the shell printed it; empty without rounds."""
        lines = []
        for f in self.bracket.awk:
            f3, f4, f5 = _field(f, 3), _field(f, 4), _field(f, 5)
            if eq(_field(f, 1), scenario) and num(f3) > 0 and num(f5) > 0 and f4 != "-":
                mean = (num(f3) + num(f5)) / 2
                lines.append(cfmt("%.6f %s %.1f", div(num(f4), mean), f4, mean))
        if not lines:
            return ""
        lines.sort(key=_sort_g_key)
        m = words(lines[(len(lines) + 1) // 2 - 1])
        return cfmt("%s %s %.2f %d", _at(m, 1), _at(m, 2), num(_at(m, 0)), len(lines))

    def bracket_row(self, scenario, figure, fmt, scale, goal):
        v, fv, r, n = read_fields(self.bracket_median(scenario), 4, " \t\n")
        if not n:
            return
        self.goal_row(
            figure,
            self.fmt_num(v, fmt, scale),
            self.fmt_num(fv, fmt, scale) + " (1 thr, around)",
            r,
            f"<= {goal}",
            self.verdict(r, "<=", goal),
        )

    # The text, part by part.

    def header(self):
        s = self.s
        self.echo(f"PELLITH Decision Agent benchmark, {s('started')}")
        self.echo(
            f"machine: {s('ncores')} cores ({s('cpu_model')}); load average {s('load_start')} at start, "
            f"{s('load_end')} at end; {s('run_time_s')}s"
        )
        self.echo(
            f"cores: wrk {s('wrk_cpus') or 'unpinned'}; service, nginx and floor {s('service_cpus') or 'unpinned'} "
            f"({s('service_ncpu')}); many-thread floor {s('floor_threads')} threads; "
            f"nats-server {s('nats_cpus') or 'unpinned'}"
        )
        self.echo(f"commit: {s('commit')}")
        if s("service_bin_setting"):
            self.echo(f"service binary: {s('service_bin')}")
        self.echo(f"sqlite {s('sqlite_version')}, {s('wrk_version')}, nginx {s('nginx_version')}")
        self.echo(
            f"points: {s('duration')}s each after {s('warmup')}s warm-up; wrk threads = min(connections, 4), "
            f"timeout {s('wrk_timeout')}s"
        )
        self.echo(
            f"databases: pellith-gen-db --shape dag --seed {s('seed')} --ancestors {s('ancestors')}; "
            f"{s('starts')} start ids each"
        )
        self.echo()

    def goals(self):
        s = self.s
        threads = s("floor_threads")
        rounds = s("bracket_rounds")
        self.echo(
            "Goals (floor = store_floor, one read transaction per walk, SQLite memory statistics off; bus unreachable)"
        )
        self.goal_row("figure", "service", "floor", "ratio", "goal", "")
        if self.has("typical"):
            v = self.load_value("typical", "unreachable", "1", 10)
            fv = self.floor_value("typical", "1", 6)
            r = self.ratio(v, fv)
            self.goal_row(
                "typical bundle, CPU per request at 1 connection",
                self.fmt_num(v, "%.1f us"),
                self.fmt_num(fv, "%.1f us") + " (1 thread)",
                r,
                "<= 1.5",
                self.verdict(r, "<=", "1.5"),
            )
            self.bracket_row(
                "typical", f"  the same, floor run before and after, median of {rounds}", "%.1f us", "1", "1.5"
            )
            v = self.load_value("typical", "unreachable", "64", 4)
            fv = self.floor_value("typical", threads, 4)
            r = self.ratio(v, fv)
            self.goal_row(
                "typical bundle, req/s at 64 connections",
                self.fmt_num(v, "%.0f"),
                self.fmt_num(fv, "%.0f") + f" walks/s ({threads} thr)",
                r,
                ">= 0.5",
                self.verdict(r, ">=", "0.5"),
            )
        if self.has("deep"):
            v = self.load_value("deep", "unreachable", "1", 10)
            fv = self.floor_value("deep", "1", 6)
            r = self.ratio(v, fv)
            self.goal_row(
                "deep walk (100k DAG, max_hops 50, top_k 100), CPU/req at 1 conn",
                self.fmt_num(v, "%.2f ms", "0.001"),
                self.fmt_num(fv, "%.2f ms", "0.001") + " (1 thread)",
                r,
                "<= 1.2",
                self.verdict(r, "<=", "1.2"),
            )
            self.bracket_row(
                "deep", f"  the same, floor run before and after, median of {rounds}", "%.2f ms", "0.001", "1.2"
            )
            v = self.mib(self.load_value("deep", "unreachable", "16", 8))
            self.goal_row(
                "deep walk, peak RSS at 16 connections", f"{v} MiB", "-", "-", "<= 64", self.verdict(v, "<=", "64")
            )
        self.echo("No regression")
        if self.has("metrics"):
            m = self.load_value("metrics", "unreachable", "64", 4)
            n = self.load_value("nginx", "-", "64", 4)
            r = self.ratio(m, n)
            self.goal_row(
                "metrics req/s at 64 connections / nginx",
                self.fmt_num(m, "%.0f"),
                self.fmt_num(n, "%.0f") + " (nginx)",
                r,
                ">= 0.8",
                self.verdict(r, ">=", "0.8"),
            )
        if self.has("typical"):
            bus_modes = s("bus_modes")
            for bus in words(bus_modes):
                v = self.mib(self.load_value("typical", bus, "256", 8))
                self.goal_row(
                    f"typical bundle, peak RSS at 256 connections (bus {bus})",
                    f"{v} MiB",
                    "-",
                    "-",
                    "<= 64",
                    self.verdict(v, "<=", "64"),
                )
            if " connected " in f" {bus_modes} " and " unreachable " in f" {bus_modes} ":
                for c in words(s("conns")):
                    if c not in ("64", "256"):
                        continue
                    a = self.load_value("typical", "connected", c, 4)
                    b = self.load_value("typical", "unreachable", c, 4)
                    r = self.ratio(a, b)
                    self.goal_row(
                        f"typical req/s, bus connected / unreachable, {c} connections",
                        self.fmt_num(a, "%.0f"),
                        self.fmt_num(b, "%.0f") + " (unreachable)",
                        r,
                        ">= 0.9",
                        self.verdict(r, ">=", "0.9"),
                    )
        if self.has("isolation"):
            conns = s("iso_conns")
            self.echo(
                f"Isolation ({conns} connections on the 100k DAG; {s('iso_deep')} deep-walk connections meanwhile)"
            )
            for target in ("typical", "metrics"):
                a = self.load_value(f"iso-{target}", "alone", conns, 6)
                b = self.load_value(f"iso-{target}", "deep", conns, 6)
                self.goal_row(
                    f"{target} p99 alone -> with deep walks",
                    f"{self.ms(a)} ms",
                    f"{self.ms(b)} ms (with)",
                    self.ratio(b, a),
                    "-",
                    "",
                )
            heavy = s("iso_heavy")
            if heavy:
                for target in ("typical", "metrics"):
                    a = self.load_value(f"iso-{target}", "heavy-alone", conns, 6)
                    b = self.load_value(f"iso-{target}", "heavy", conns, 6)
                    self.goal_row(
                        f"{target} p99 alone -> with {heavy} heavy walks",
                        f"{self.ms(a)} ms",
                        f"{self.ms(b)} ms (with)",
                        self.ratio(b, a),
                        "<= 10 ms" if target == "typical" else "-",
                        self.verdict(self.ms(b), "<=", "10") if target == "typical" else "",
                    )
        if self.has("scale") and self.has("typical"):
            self.echo("Scale (typical bundle, bus unreachable)")
            for c in words(s("scale_conns")):
                a = self.load_value("typical", "unreachable", c, 5)
                b = self.load_value("scale", "unreachable", c, 5)
                a99 = self.load_value("typical", "unreachable", c, 6)
                b99 = self.load_value("scale", "unreachable", c, 6)
                self.goal_row(
                    f"p50/p99 at {c} connections, 10k -> {s('scale_decisions')} decisions",
                    f"{self.ms(a)}/{self.ms(a99)} ms",
                    f"{self.ms(b)}/{self.ms(b99)} ms",
                    self.ratio(b, a),
                    "-",
                    "",
                )
        if self.has("postgres"):
            self.pg_goals()
        self.echo()

    def pg_goals(self):
        threads = self.s("floor_threads")
        self.echo(
            "PostgreSQL store (floor = pg_floor, the same statements in one transaction per walk on libpq; "
            "bus unreachable)"
        )
        names = (("typical", "typical bundle"), ("deep", "deep walk"))
        for label, name in names:
            v = self.pg_load_value(label, "1", 4)
            fv = self.pg_floor_value(label, "1", 5)
            r = self.ratio(v, fv)
            self.goal_row(
                f"{name}, p50 latency at 1 connection",
                f"{self.ms(v)} ms",
                f"{self.ms(fv)} ms (1 thread)",
                r,
                "<= 1.3",
                self.verdict(r, "<=", "1.3"),
            )
        for label, name in names:
            v = self.pg_load_value(label, "64", 3)
            fv = self.pg_floor_value(label, threads, 3)
            r = self.ratio(v, fv)
            self.goal_row(
                f"{name}, req/s at 64 connections",
                self.fmt_num(v, "%.0f"),
                self.fmt_num(fv, "%.0f") + f" walks/s ({threads} thr)",
                r,
                ">= 0.7",
                self.verdict(r, ">=", "0.7"),
            )
        # Round trips as the client's writes: one per exchange while no exchange is longer than the
        # 8 KiB that libpq writes ahead, which holds for the typical bundle's levels (at most 27 ids).
        rt = self.pg_load_value("typical", "1", 15)
        levels = self.pg_load_value("typical", "1", 12)
        want = "-" if levels in ("", "-") else cfmt("%.3f", num(levels) + 1)
        r = self.ratio(rt, want)
        ok = "-" if r == "-" else ("met" if abs(num(rt) - num(want)) <= 0.01 else "NOT MET")
        self.goal_row(
            "typical bundle, round trips per bundle at 1 connection",
            self.fmt_num(rt, "%.3f"),
            f"{want} = levels + 1",
            r,
            "= 1",
            ok,
        )

    def load_table(self):
        threads = self.s("floor_threads")
        self.echo(
            "Load (service unless noted; errors = status >= 400 + socket errors; "
            "CPU = utime+stime of the process during the point)"
        )
        head = "%-15s %-11s %5s %10s %9s %9s %7s %9s %8s %11s %9s %9s %9s\n"
        row = "%-15s %-11s %5s %10.1f %9s %9s %7s %9s %8s %11s %9s %9s %9s\n"
        self.printf(
            head,
            "scenario",
            "bus",
            "conns",
            "req/s",
            "p50 ms",
            "p99 ms",
            "errors",
            "VmHWM MiB",
            "CPU s",
            "CPU us/req",
            "xfloorCPU",
            "/ceiling",
            "elsewhere",
        )
        for line in self.load.complete:
            label, bus, conns, rps, p50, p99, errs, hwm, cpu_s, cpu_us, other = read_fields(line, 11)
            xcpu = ceil = "-"
            if label == "metrics":
                ceil = self.ratio(rps, self.load_value("nginx", "-", conns, 4))
            elif label in ("typical", "deep", "scale", "deep-noindex"):
                xcpu = self.ratio(cpu_us, self.floor_value(label, "1", 6))
                ceil = self.ratio(rps, self.floor_value(label, threads, 4))

            def lat(us):  # no completed request, no latency
                return cfmt("%.3f", num(us) / 1000) if num(rps) > 0 else "-"

            # As bash's printf printed it, whose %f reads the text as a long double.
            self.printf(
                row,
                label,
                bus,
                conns,
                rps,
                lat(p50),
                lat(p99),
                errs,
                self.mib(hwm),
                cpu_s,
                cpu_us,
                xcpu,
                ceil,
                other,
                long_double=True,
            )
        self.echo(
            "  xfloorCPU = CPU us/req / floor CPU us/walk (1 thread); "
            f"/ceiling = req/s / floor walks/s ({threads} threads)"
        )
        self.echo("  for bundles, / nginx req/s at the same connections for metrics")
        self.echo(
            f"  iso-*: bus column = alone, or deep (with {self.s('iso_deep')} deep-walk connections running; "
            "CPU includes them)"
        )
        self.echo(
            "  elsewhere = cores kept busy by everything else on the machine meanwhile (wrk included); "
            "high values mean noisy figures"
        )
        if self.isolation:
            for f in self.isolation.awk:
                if _field(f, 3) != "-":
                    a = _field(f, 3).split("/")
                    self.printf(
                        "  %s walks during iso-%s: %s req/s, p99 %.1f ms, errors %s\n",
                        "heavy" if _field(f, 2) == "heavy" else "deep",
                        _field(f, 1),
                        _at(a, 0),
                        num(_at(a, 1)) / 1000,
                        _at(a, 2),
                    )
        self.echo()

    def deep_table(self):
        if not self.has("deep"):
            return
        self.echo("Deep walk peak RSS by concurrency (fresh service per point)")
        self.printf("%6s %10s %10s %12s\n", "conns", "VmHWM MiB", "req/s", "CPU us/req")
        for c in words(self.s("deep_conns")):
            self.printf(
                "%6s %10s %10s %12s\n",
                c,
                self.mib(self.load_value("deep", "unreachable", c, 8)),
                self.fmt_num(self.load_value("deep", "unreachable", c, 4), "%.1f"),
                self.load_value("deep", "unreachable", c, 10),
            )
        self.echo()

    def scale_table(self):
        if not (self.has("scale") and self.has("typical")):
            return
        decisions = self.s("scale_decisions")
        self.echo(f"Scale point: the typical bundle on the 10k and the {decisions}-decision DAG (bus unreachable)")
        row = "%6s %-8s %10s %9s %9s %11s %14s %10s\n"
        self.printf(row, "conns", "dag", "req/s", "p50 ms", "p99 ms", "CPU us/req", "floor us/walk", "decisions")
        for c in words(self.s("scale_conns")):
            for label in ("typical", "scale"):
                self.printf(
                    row,
                    c,
                    "10k" if label == "typical" else decisions,
                    self.fmt_num(self.load_value(label, "unreachable", c, 4), "%.1f"),
                    self.ms(self.load_value(label, "unreachable", c, 5)),
                    self.ms(self.load_value(label, "unreachable", c, 6)),
                    self.load_value(label, "unreachable", c, 10),
                    self.floor_value(label, "1", 6),
                    self.floor_value(label, "1", 7),
                )
        self.echo()

    def bracket_table(self):
        if not self.bracket:
            return
        self.echo(
            "Bracketed rounds at 1 connection (bus unreachable; floor 1 thread walk-txn, "
            f"{self.s('floor_duration')}s before and after)"
        )
        row = "%-9s %6s %16s %15s %15s %7s\n"
        self.printf(row, "scenario", "round", "floor before us", "service us/req", "floor after us", "ratio")
        for f in self.bracket.awk:
            mean = (num(_field(f, 3)) + num(_field(f, 5))) / 2
            ratio = cfmt("%.2f", div(num(_field(f, 4)), mean)) if mean > 0 and _field(f, 4) != "-" else "-"
            self.printf(row, *(_field(f, i) for i in range(1, 6)), ratio)
        self.echo()

    def floor_table(self):
        self.echo(
            f"Store floor (median of {self.s('floor_repeats')} runs of {self.s('floor_duration')}s, "
            "one run without the index; same databases and start ids)"
        )
        row = "%-13s %7s %-22s %11s %12s %12s %10s %9s %10s %9s\n"
        self.printf(
            row,
            "scenario",
            "threads",
            "settings",
            "walks/s",
            "wall us/walk",
            "CPU us/walk",
            "decisions",
            "abandoned",
            "CPU us/dec",
            "elsewhere",
        )
        for line in self.floor.complete:
            self.printf(row, *read_fields(line, 10))
        self.echo(
            "  walk-txn = each walk in one read transaction with SQLITE_CONFIG_MEMSTATUS 0 "
            "(the service's design and setting);"
        )
        self.echo(
            "  defaults = no sqlite3_config call; multithread = SQLITE_CONFIG_MULTITHREAD; "
            "mmap256M = SQLITE_CONFIG_MMAP_SIZE 256 MiB;"
        )
        self.echo(
            "  query-txn = every query in its own autocommit transaction; abandoned = walks cut off at the time limit"
        )

    def growth_table(self):
        if not self.growth:
            return
        self.echo()
        self.echo(
            "Growth (100k DAG with index, top_k 10; floor 1 thread walk-txn; service 1 connection, bus unreachable)"
        )
        self.printf(
            "%8s %10s %15s %14s %17s %16s\n",
            "max_hops",
            "decisions",
            "floor us/walk",
            "floor us/dec",
            "service us/req",
            "service us/dec",
        )
        for f in self.growth.awk:
            reached, floor_us, service_us = _field(f, 2), _field(f, 3), _field(f, 4)
            per_floor = div(num(floor_us), num(reached)) if gt0(reached) else 0.0
            per_service = div(num(service_us), num(reached)) if gt0(reached) and service_us != "-" else 0.0
            self.printf(
                "%8s %10.1f %15.1f %14.2f %17s %16.2f\n",
                _field(f, 1),
                num(reached),
                num(floor_us),
                per_floor,
                service_us,
                per_service,
            )
        # Least squares of cost against decisions reached: linear growth shows as a fit with R^2 near
        # 1 and a per-decision cost that settles to the slope.
        x = [_field(f, 2) for f in self.growth.awk]
        for name, column in (("floor  ", 3), ("service", 4)):
            ys = [_field(f, column) for f in self.growth.awk]
            n = sx = sy = sxx = sxy = syy = 0.0
            for xi, yi in zip(x, ys):
                if yi != "-":
                    xv, yv = num(xi), num(yi)
                    n += 1
                    sx += xv
                    sy += yv
                    sxx += xv * xv
                    sxy += xv * yv
                    syy += yv * yv
            den = n * sxx - sx * sx
            if n < 3 or den == 0:
                self.printf("  %s: too few points for a fit\n", name)
                continue
            b = div(n * sxy - sx * sy, den)
            a = div(sy - b * sx, n)
            r2 = div(square(n * sxy - sx * sy), den * (n * syy - sy * sy))
            self.printf("  %s: cost = %.1f us + %.2f us x decisions (R^2 = %.4f)\n", name, a, b, r2)

    def pg_tables(self):
        if not (self.pg_load or self.pg_floor):
            return
        s = self.s
        self.echo()
        self.echo(
            f"PostgreSQL {s('pg_version')} (server on cores {s('pg_cpus') or 'unpinned'}; shared_buffers "
            f"{s('pg_shared_buffers')}, fsync off; pg_stat_statements on; the same DAGs and start ids; bus unreachable)"
        )
        row = "%-8s %5s %9s %8s %8s %6s %9s %10s %13s %8s %7s %6s %6s %9s %6s %4s %9s\n"
        self.printf(
            row,
            "scenario",
            "conns",
            "req/s",
            "p50 ms",
            "p99 ms",
            "errors",
            "VmHWM MiB",
            "CPU us/req",
            "server us/req",
            "bundles",
            "levels",
            "BEGIN",
            "COMMIT",
            "writes",
            "other",
            "sql",
            "elsewhere",
        )
        for f in self.pg_load.awk:
            g = [_field(f, i) for i in range(1, 19)]
            self.printf(
                row,
                g[0],
                g[1],
                self.fmt_num(g[2], "%.1f"),
                self.ms(g[3]),
                self.ms(g[4]),
                g[5],
                self.mib(g[6]),
                g[8],
                g[9],
                g[10],
                g[11],
                g[12],
                g[13],
                g[14],
                g[15],
                "same" if g[16] == "yes" else "DIFF",
                g[17],
            )
        self.echo(
            "  levels, BEGIN, COMMIT, other = the server's counts of each statement (pg_stat_statements) per bundle;"
        )
        self.echo("  bundles = COMMIT + ROLLBACK calls during the point")
        if s("pg_round_trips"):
            self.echo(
                "  writes = the client's writes per bundle (data segments the server's connections received, from ss):"
            )
            self.echo(
                "  its round trips, plus one for each exchange longer than the 8 KiB libpq writes ahead (a level of"
            )
            self.echo("  more than about 680 ids: deep walks only)")
        else:
            self.echo("  writes = not counted (no ss)")
        self.echo("  sql = the service's level statements had the query ids of the floor's; CPU = the service's,")
        self.echo("  server = all the PostgreSQL server's processes, during the point")
        self.echo()
        self.echo(
            f"PostgreSQL floor (pg_floor, median of {s('floor_repeats')} runs of {s('floor_duration')}s; "
            "one connection per thread)"
        )
        row = "%-8s %7s %10s %12s %8s %8s %12s %15s %10s %7s %8s %6s %9s\n"
        self.printf(
            row,
            "scenario",
            "threads",
            "walks/s",
            "wall us/walk",
            "p50 ms",
            "p99 ms",
            "CPU us/walk",
            "server us/walk",
            "decisions",
            "levels",
            "rt/walk",
            "errors",
            "elsewhere",
        )
        for f in self.pg_floor.awk:
            g = [_field(f, i) for i in range(1, 14)]
            self.printf(
                row,
                g[0],
                g[1],
                self.fmt_num(g[2], "%.1f"),
                self.fmt_num(g[3], "%.1f"),
                self.ms(g[4]),
                self.ms(g[5]),
                self.fmt_num(g[6], "%.1f"),
                self.fmt_num(g[7], "%.1f"),
                self.fmt_num(g[8], "%.2f"),
                self.fmt_num(g[9], "%.3f"),
                self.fmt_num(g[10], "%.3f"),
                g[11],
                g[12],
            )
        self.echo("  CPU = pg_floor's own; server = the server processes of its connections (/proc), per walk")

    def text(self):
        self.header()
        self.goals()
        self.load_table()
        self.deep_table()
        self.scale_table()
        self.bracket_table()
        self.floor_table()
        self.growth_table()
        self.pg_tables()
        return "".join(self.out)


def _at(items, i):
    return items[i] if i < len(items) else ""


def _sort_g_key(line):
    """`sort -g` of the bracket lines: conversion errors first, then nan, then numbers (-inf to inf);
    equal keys by the bytes of the whole line, as its last-resort comparison in a C or C.UTF-8 locale."""
    p = _numeric_prefix(line)
    raw = line.encode("utf-8", "surrogateescape")
    if p is None:
        return (0, 0, 0, raw)
    if _SPECIAL.fullmatch(p):
        v = float(p)
        return (1, 0, 0, raw) if math.isnan(v) else (2, 1 if v > 0 else -1, 0, raw)
    return (2, 0, fractions.Fraction(p.lstrip("+")), raw)


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        sys.stderr.write(__doc__)
        return 2
    directory = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
    if not os.path.isfile(os.path.join(directory, "latest-run.tsv")):
        sys.stderr.write(f"report: {directory}/latest-run.tsv is missing (bench/run.sh writes it)\n")
        return 1
    text = Report(directory).text()
    sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
