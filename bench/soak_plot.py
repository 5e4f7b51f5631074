#!/usr/bin/env python3
"""Plots a soak's samples.tsv (bench/soak_load.py) as soak.png: resident
memory, descriptors and threads of the adapter over time, the quiet samples
(one a period, the ones the verdict judges) marked, and the exhausted
adapter's descriptors and CPU during its stretch. Needs python3-matplotlib."""

import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/soak"
    rows = list(csv.DictReader(open(os.path.join(out, "samples.tsv")), delimiter="\t"))
    app = [r for r in rows if r["adapter"] == "app"]
    ex = [r for r in rows if r["adapter"] == "exhausted"]
    if not app:
        sys.exit("no samples in %s" % out)

    def col(rs, name, scale=1.0):
        return [float(r["t_s"]) / 60 for r in rs], [float(r[name]) / scale for r in rs]

    quiet = [r for r in app if r["phase"] in ("quiet", "base")]
    fig, axes = plt.subplots(4, 1, sharex=True, figsize=(10, 10))
    panels = [("rss_kb", 1024.0, "resident memory (MiB)"), ("fds", 1.0, "descriptors"),
              ("threads", 1.0, "threads")]
    for ax, (name, scale, label) in zip(axes, panels):
        x, y = col(app, name, scale)
        ax.plot(x, y, lw=0.8, color="tab:blue", label="adapter, every sample")
        qx, qy = col(quiet, name, scale)
        ax.plot(qx, qy, "o", ms=3, color="tab:green", label="quiet sample (judged)")
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    if ex:
        x, y = col(ex, "fds")
        axes[1].plot(x, y, "-", lw=0.8, color="tab:red", label="exhausted adapter (limit 64)")
    axes[0].legend(loc="upper left", fontsize=8)
    axes[1].legend(loc="upper left", fontsize=8)
    x, y = col([r for r in app if r["cpu_pct"]], "cpu_pct")
    axes[3].plot(x, y, lw=0.8, color="tab:blue", label="adapter (with its backends)")
    if ex:
        x, y = col([r for r in ex if r["cpu_pct"]], "cpu_pct")
        axes[3].plot(x, y, lw=0.8, color="tab:red", label="exhausted adapter")
    axes[3].set_ylabel("CPU (% of a core)")
    axes[3].set_xlabel("minutes")
    axes[3].legend(loc="upper left", fontsize=8)
    axes[3].grid(alpha=0.3)
    if ex:
        t0, t1 = float(ex[0]["t_s"]) / 60, float(ex[-1]["t_s"]) / 60
        for ax in axes:
            ax.axvspan(t0, t1, color="tab:red", alpha=0.07)
    fig.suptitle("tavisk-app soak: %.1f min" % (float(app[-1]["t_s"]) / 60))
    fig.tight_layout()
    fig.savefig(os.path.join(out, "soak.png"), dpi=100)


if __name__ == "__main__":
    main()
