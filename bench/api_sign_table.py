#!/usr/bin/env python3
"""The table of one bench_api_sign run: host time per signature over plugin time per signature.

    build/bench/bench/bench_api_sign --benchmark_repetitions=3 \\
        --benchmark_report_aggregates_only=true --benchmark_out=run.json
    bench/api_sign_table.py run.json

Takes the medians (or the single runs) of the counters of each row and prints Markdown.
"""
import json
import re
import sys

ALGORITHMS = {"0": "RSA-2048", "1": "P-256"}
PROTOCOLS = {"0": "HTTP", "1": "HTTPS", "2": "HTTPS resumed"}
NAME = re.compile(r"^BM_Sign/alg:(\d)/bytes:(\d+)/https:(\d)/conns:(\d+)/")


def main():
    with open(sys.argv[1]) as f:
        report = json.load(f)
    print("| document | key | protocol | connections | plugin us | session / plugin "
          "| connection us | host us | **host / plugin** | (host - connection) / plugin "
          "| CPU host / plugin | CPU (host - connection) / plugin |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for run in report["benchmarks"]:
        match = NAME.match(run.get("run_name", run["name"]))
        if not match or run.get("error_occurred"):
            continue
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        alg, size, https, conns = match.groups()
        print("| {} | {} | {} | {} | {:.0f} | {:.2f} | {:.0f} | {:.0f} | **{:.2f}** | {:.2f} "
              "| {:.2f} | {:.2f} |".format(
                  "1 KiB" if size == "1024" else "1 MiB", ALGORITHMS[alg],
                  PROTOCOLS[https], conns, run["plugin_us"],
                  run["session_ratio"], run["conn_us"], run["host_us"], run["ratio"],
                  run["ratio_net"], run["cpu_ratio"], run["cpu_ratio_net"]))


if __name__ == "__main__":
    main()
