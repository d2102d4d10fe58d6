"""A matplotlib bar chart with hatched, face-coloured bars (Debian
python3-matplotlib, scripts/install-deps.sh installs it), written by
matplotlib's PostScript backend.

hatched_bars.py OUT.ps|OUT.eps FONTTYPE: FONTTYPE 3 or 42 (ps.fonttype).
The first four bars are orange, blue, green and red hatched "/", the last
two gold hatched "x"; the figure is 4 x 3 inches.
"""
import sys

import matplotlib

matplotlib.use("PS")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    out, fonttype = sys.argv[1], int(sys.argv[2])
    matplotlib.rcParams["ps.fonttype"] = fonttype
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.bar([1, 2, 3, 4], [3, 5, 2, 4], color=["tab:orange", "tab:blue", "tab:green", "tab:red"], hatch="/",
           edgecolor="black")
    ax.bar([5, 6], [1, 2], color="gold", hatch="x")
    ax.set_title("Hatched bars")
    fig.savefig(out)


if __name__ == "__main__":
    main()
