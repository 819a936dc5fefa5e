"""Parses Prometheus text exposition (format 0.0.4) with the prometheus_client library's own parser and
prints what it read as JSON, so C++ tests can check a /metrics answer through a real parser.

    /usr/bin/python3 prometheus_parse.py FILE

Output: {"families": [{"name", "type", "help", "samples": [{"name", "labels", "value"}]}]}. Exits 1 with
the parser's complaint on stderr when the text does not parse, or when a family lacks # HELP or # TYPE.
"""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    families = []
    try:
        for family in text_string_to_metric_families(text):
            if family.type == "unknown":
                raise ValueError(f"family {family.name} has no # TYPE line")
            if not family.documentation:
                raise ValueError(f"family {family.name} has no # HELP line")
            samples = []
            for sample in family.samples:
                value = sample.value
                samples.append({
                    "name": sample.name,
                    "labels": dict(sample.labels),
                    # JSON has no infinities or NaN; such values are passed on as text.
                    "value": value if math.isfinite(value) else str(value),
                })
            families.append({
                "name": family.name,
                "type": family.type,
                "help": family.documentation,
                "samples": samples,
            })
    except Exception as e:  # the parser raises ValueError and others
        print(f"prometheus text does not parse: {e}", file=sys.stderr)
        return 1
    json.dump({"families": families}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
