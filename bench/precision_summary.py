#!/usr/bin/python3
"""The precision benchmark's medians and ratios (run_precision_bench.sh);
bnd/dsymv is the time the walk's bytes take at the read probe's rate over
the dsymv peer's: where it is above 1.05 the walk cannot come within 1.05
of the peer at any efficiency. With triangle storage's runs, a second
table sets the triangle beside the dsymv peer and full storage beside the
dgemv peer.

  precision_summary.py products.csv time_to_solution.csv N
"""
import collections
import csv
import statistics
import sys


def medians(path, key_fields, value_field):
    values = collections.defaultdict(list)
    for row in csv.DictReader(open(path)):
        if row[value_field]:
            values[tuple(row[k] for k in key_fields)].append(float(row[value_field]))
    return {k: statistics.median(v) for k, v in values.items()}, values


products, _ = medians(sys.argv[1], ("processes", "kind"), "seconds_per_product")
first, _ = medians(sys.argv[1], ("processes", "kind"), "first_s_per_product")
warm, _ = medians(sys.argv[1], ("processes", "kind"), "warm_s_per_product")
procs = sorted({int(p) for p, _ in list(products) + list(warm)})
nan = float("nan")


def ratio(a, b):
    return a / b if b == b and b != 0 else nan


def peer(P, name):
    """A peer's per product: the better of its first and warm solves."""
    return min(first.get((P, name), nan), warm.get((P, name), nan))


print(f"Per product, n = {sys.argv[3]}, milliseconds (medians); ratios of double's")
print(f"{'P':>2} {'single':>8} {'double':>8} {'mixed/it':>8} {'bound d':>8} {'d/single':>8} "
      f"{'d/bound':>8} {'dgemv 1st':>9} {'warm':>7} {'dsymv 1st':>9} {'warm':>7} "
      f"{'d/dgemv':>7} {'d/dsymv':>7} {'bnd/dsymv':>9}")
for p in procs:
    P = str(p)
    single = products.get((P, "mpicg-solve-single"), float("nan"))
    double = products.get((P, "mpicg-solve-double"), float("nan"))
    mixed = products.get((P, "mpicg-solve-mixed"), float("nan"))
    bound = products.get((P, "bound-double-walk"), float("nan"))
    gemv_first = first.get((P, "peer_dgemv_cg"), float("nan"))
    gemv_warm = warm.get((P, "peer_dgemv_cg"), float("nan"))
    symv_first = first.get((P, "peer_dgemv_cg--symmetric"), float("nan"))
    symv_warm = warm.get((P, "peer_dgemv_cg--symmetric"), float("nan"))
    print(f"{p:>2} {1e3 * single:8.2f} {1e3 * double:8.2f} {1e3 * mixed:8.2f} {1e3 * bound:8.2f} "
          f"{ratio(double, single):8.3f} {ratio(double, bound):8.3f} {1e3 * gemv_first:9.2f} "
          f"{1e3 * gemv_warm:7.2f} {1e3 * symv_first:9.2f} {1e3 * symv_warm:7.2f} "
          f"{ratio(double, min(gemv_first, gemv_warm)):7.3f} "
          f"{ratio(double, min(symv_first, symv_warm)):7.3f} "
          f"{ratio(bound, min(symv_first, symv_warm)):9.3f}")

# Triangle storage in double beside full storage, each against its peer
# (the peers' better of first and warm solve): the triangle reads one
# triangle of A as dsymv does, full storage its rows as dgemv does (its
# symmetric walk less). half bnd: n^2 * 8 / 2 bytes at the probe's rate.
if any(kind == "mpicg-solve-double-triangle" for _, kind in products):
    print()
    print(f"Double per product, n = {sys.argv[3]}, milliseconds (medians): triangle and full storage")
    print(f"{'P':>2} {'triangle':>9} {'dsymv':>8} {'tri/dsymv':>9} {'full':>8} {'dgemv':>8} "
          f"{'full/dgemv':>10} {'half bnd':>8} {'tri/half':>8} {'tri/full':>8}")
    for p in procs:
        P = str(p)
        triangle = products.get((P, "mpicg-solve-double-triangle"), nan)
        full = products.get((P, "mpicg-solve-double"), nan)
        half = products.get((P, "bound-double-row"), nan) / 2
        symv = peer(P, "peer_dgemv_cg--symmetric")
        gemv = peer(P, "peer_dgemv_cg")
        print(f"{p:>2} {1e3 * triangle:9.2f} {1e3 * symv:8.2f} {ratio(triangle, symv):9.3f} "
              f"{1e3 * full:8.2f} {1e3 * gemv:8.2f} {ratio(full, gemv):10.3f} {1e3 * half:8.2f} "
              f"{ratio(triangle, half):8.3f} {ratio(triangle, full):8.3f}")

seconds, _ = medians(sys.argv[2], ("processes", "solver"), "seconds")
if not seconds:
    sys.exit(0)
iterations, _ = medians(sys.argv[2], ("processes", "solver"), "iterations")
residual, _ = medians(sys.argv[2], ("processes", "solver"), "true_relative_residual")
print()
print(f"Time to a true relative residual of 1e-10, n = {sys.argv[3]}, preconditioner {sys.argv[4] if len(sys.argv) > 4 else 'none'}")
print(f"{'P':>2} {'solver':>20} {'seconds':>9} {'iterations':>10} {'true rel. residual':>18}")
for (P, solver) in sorted(seconds, key=lambda k: (int(k[0]), k[1])):
    print(f"{P:>2} {solver:>20} {seconds[(P, solver)]:9.2f} {iterations[(P, solver)]:10.0f} "
          f"{residual[(P, solver)]:18.2e}")
for P in sorted({k[0] for k in seconds}, key=int):
    d = seconds.get((P, "mpicg-solve-double"))
    m = seconds.get((P, "mpicg-solve-mixed"))
    if d and m:
        print(f"P = {P}: mixed / double = {m / d:.3f}")
