#!/usr/bin/python3
"""Poisson and Poisson-Gaussian noise: kolt.denoise_poisson against tuned peers.

    cmake --preset release && cmake --build build/release
    PYTHONPATH=build/release/python /usr/bin/python3 bench/poisson_quality.py --out docs/benchmarks

Protocol: each photograph (a centre crop of --crop pixels, grey) is scaled so
that its maximum is `peak`, for every peak of --peaks; pure Poisson counts, and
Poisson counts plus Gaussian read noise of sigma = peak / 10 (unclipped
floats); noise from numpy.random.default_rng(crc32("<name>/<family>/<peak>")).
PSNR = 10 log10(peak^2 / MSE).

Peers, each tuned per image on the clean reference (best PSNR over its grid):
scikit-image NL-means (fast mode), TV (Chambolle, run to convergence),
wavelet (BayesShrink), OpenCV NL-means on 8-bit data, each directly on z and
inside the generalized Anscombe transform with the algebraic and with the
closed-form inverse. "Best peer" is the best of all of them per image.
kolt: denoise_poisson with the true (a, b), with (a, b) it estimates, and
kolt.denoise given one Gaussian sigma (its own estimate) on z / peak, the naive
use. The passes were tuned on the --tuned images; the others are held out.
The estimated (a, b) are also measured on the whole photographs (not
cropped, the same noise rule), since the crops are there for the peers' time.

--smoke: one 64 x 64 crop, peaks 4 and 16, small grids (CI).
"""

import concurrent.futures
import json
import os
import sys
import time

for module in ("numpy", "skimage", "cv2"):
    try:
        __import__(module)
    except ImportError:
        print(f"poisson_quality: needs {module} (Debian python3-numpy, python3-skimage, python3-opencv)")
        sys.exit(77)

import numpy as np
import cv2
from skimage import io
from skimage.restoration import denoise_nl_means, denoise_tv_chambolle, denoise_wavelet

try:
    import kolt
except ImportError:
    print("poisson_quality: needs the kolt Python module (PYTHONPATH=build/release/python)")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import poisson_arguments, poisson_noisy  # noqa: E402

ROOT = os.path.dirname(HERE)
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
TUNED = ["camera", "brick", "coins", "text"]
HELD_OUT = ["astronaut", "clock", "chelsea", "moon"]


def image_path(name):
    local = os.path.join(ROOT, "data", "images", name + ".png")
    return local if os.path.exists(local) else os.path.join(SKIMAGE_DATA, name + ".png")


def load(name, crop):
    im = io.imread(image_path(name)).astype(float)
    if im.ndim == 3:
        im = im[..., :3] @ np.array([0.2126, 0.7152, 0.0722])
    h, w = im.shape
    if crop:
        c = min(crop, h, w)
        im = im[(h - c) // 2:(h - c) // 2 + c, (w - c) // 2:(w - c) // 2 + c]
    return im / im.max()


def off_cases(rows):
    """The cases at peaks >= 4 where a is off by more than 10 %, and the Poisson-Gaussian ones where sqrt(b) is off
    by more than 20 %: (a off, count, sqrt(b) off, count)."""
    high = [r for r in rows if r["peak"] >= 4]
    pg = [r for r in high if r["family"] == "poisson-gaussian"]
    a_off = [r for r in high if abs(r["a_hat"] - 1) > 0.1]
    b_off = [r for r in pg if abs(np.sqrt(r["b_hat"]) - r["peak"] / 10) > 0.2 * r["peak"] / 10]
    return a_off, high, b_off, pg


def estimate_whole(args):
    """The estimated (a, b) of one whole photograph (not cropped) under the protocol's noise."""
    name, family, peak = args
    clean = load(name, None) * peak
    z, _ = poisson_noisy(clean, name, family, peak)
    a, b = kolt.estimate_poisson_gaussian(z)
    return {"image": name, "family": family, "peak": peak, "shape": list(z.shape), "a_hat": a, "b_hat": b}


def gat(z, b):
    return 2.0 * np.sqrt(np.maximum(z + 0.375 + b, 0.0))


def algebraic(d, b):
    return np.maximum(0.25 * d * d - 0.375 - b, 0.0)


def closed_form(d, b):
    d = np.maximum(d, 1e-6)
    r = np.sqrt(1.5)
    return np.maximum(0.25 * d * d + 0.25 * r / d - 1.375 / d ** 2 + 0.625 * r / d ** 3 - 0.125 - b, 0.0)


def peers(z, clean, peak, b, grids):
    """Best PSNR of each peer and variant: {"<peer>/<variant>": psnr}."""
    out = {}
    def score(est):
        return 10 * np.log10(peak ** 2 / np.mean((est - clean) ** 2))
    domains = {"direct": None, "algebraic": algebraic, "closed-form": closed_form}
    for variant, inverse in domains.items():
        if inverse is None:
            x = z / peak
            lo, span = 0.0, 1.0 / peak
            sigma = np.sqrt(max(np.mean(z), 1e-3) + b) / peak
        else:
            d = gat(z, b)
            lo, hi = d.min(), d.max()
            span = 1.0 / (hi - lo)
            x = (d - lo) * span
            sigma = span
        back = (lambda e: e * peak) if inverse is None else (lambda e: inverse(e / span + lo, b))
        for peer, grid in grids.items():
            best = -np.inf
            for m in grid:
                if peer == "nlmeans":
                    e = denoise_nl_means(x, h=m * sigma, sigma=sigma, fast_mode=True, patch_size=5, patch_distance=6)
                elif peer == "tv":
                    e = denoise_tv_chambolle(x, weight=m * sigma, eps=1e-5, max_num_iter=1000)
                elif peer == "wavelet":
                    e = denoise_wavelet(x, sigma=m * sigma, method="BayesShrink", mode="soft", rescale_sigma=True)
                else:
                    u8 = np.clip(np.round(x * 255), 0, 255).astype(np.uint8)
                    e = cv2.fastNlMeansDenoising(u8, None, h=float(m * sigma * 255), templateWindowSize=7,
                                                 searchWindowSize=21).astype(float) / 255
                best = max(best, score(back(e)))
            out[f"{peer}/{variant}"] = best
    return out


def run_case(args):
    name, family, peak, crop, grids, known, extra = args
    clean = load(name, crop) * peak
    z, b = poisson_noisy(clean, name, family, peak)
    def score(est):
        return 10 * np.log10(peak ** 2 / np.mean((est - clean) ** 2))
    r = {"image": name, "family": family, "peak": peak}
    t = time.perf_counter()
    r["kolt_true"] = score(kolt.denoise_poisson(z, 1.0, b, threads=1, **extra))
    r["kolt_true_seconds"] = time.perf_counter() - t
    est, models = kolt.denoise_poisson(z, threads=1, return_parameters=True, **extra)
    r["kolt_estimated"] = score(est)
    r["a_hat"], r["b_hat"] = models[0]
    x = z / peak
    sigma = kolt.estimate_sigma(x)
    r["kolt_gaussian"] = score(peak * kolt.denoise(x, max(sigma, 1e-3), threads=1, clipCorrection=0))
    # The peers' scores of an earlier run of the same protocol (same noise) when given.
    r["peers"] = known if known else peers(z, clean, peak, b / 1.0, grids)
    r["best_peer"] = max(r["peers"].values())
    r["best_peer_name"] = max(r["peers"], key=r["peers"].get)
    return r


def cost(sizes, repeat, threads=0, peaks=(64.0, 16.0, 4.0, 2.0, 1.0)):
    """Seconds of denoise_poisson against the Gaussian call it makes, side by side.

    The Gaussian call is kolt.denoise on the same image stabilised and scaled
    to 0..1, at the noise level the Poisson path hands the stages (1 over the
    transform's range): the same work as one pass, so that the ratio is the
    cost of the transform, the inverse's table and any further passes.
    On one thread the processor time is taken (less moved by other jobs),
    else the wall time.
    """
    clock = time.process_time if threads == 1 else time.perf_counter
    rows = []
    base = load("camera", 512)
    for size in sizes:
        clean = np.tile(base, (size // 512 + 1, size // 512 + 1))[:size, :size]
        for peak in peaks:
            rng = np.random.default_rng(1)
            z = rng.poisson(clean * peak).astype(float)
            d = gat(z, 0.0)
            lo, hi = d.min(), d.max()
            x, sigma = (d - lo) / (hi - lo), 255.0 / (hi - lo)
            tp, t1, tg = [], [], []
            for _ in range(repeat):
                t = clock(); kolt.denoise_poisson(z, 1.0, 0.0, threads=threads); tp.append(clock() - t)
                t = clock(); kolt.denoise(x, sigma, clipCorrection=0, threads=threads); tg.append(clock() - t)
                t = clock()
                kolt.denoise_poisson(z, 1.0, 0.0, passes=(1, 1.0, 1), threads=threads)
                t1.append(clock() - t)
            rows.append({"size": size, "peak": peak, "threads": threads, "counts": float(np.mean(z)), "poisson": min(tp), "one_pass": min(t1), "gaussian": min(tg),
                         "ratio": min(tp) / min(tg), "one_pass_ratio": min(t1) / min(tg)})
            print(f"cost {size} peak {peak:g} ({np.mean(z):.2f} counts): poisson {min(tp):.3f}s one pass {min(t1):.3f}s gaussian {min(tg):.3f}s "
                  f"ratio {min(tp) / min(tg):.3f} one pass {min(t1) / min(tg):.3f}", flush=True)
    return rows


def read_fits(path):
    """The primary array of a FITS file (integer or float BITPIX, BSCALE/BZERO applied), and its header cards."""
    raw = open(path, "rb").read()
    cards, offset = {}, 0
    while True:
        block = raw[offset:offset + 2880].decode("ascii")
        offset += 2880
        ended = False
        for k in range(0, 2880, 80):
            card = block[k:k + 80]
            if card.startswith("END"):
                ended = True
                break
            if "=" in card[:10]:
                cards[card[:8].strip()] = card[10:].split("/")[0].strip().strip("'").strip()
        if ended:
            break
    kinds = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}
    shape = (int(cards["NAXIS2"]), int(cards["NAXIS1"]))
    data = np.frombuffer(raw, dtype=kinds[int(cards["BITPIX"])], count=shape[0] * shape[1], offset=offset)
    data = data.reshape(shape).astype(float) * float(cards.get("BSCALE", 1)) + float(cards.get("BZERO", 0))
    return data, cards


def real_frame(path):
    """The estimated (a, b) of a real CCD frame and the noise of its stabilised form in flat parts (1 is right)."""
    z, cards = read_fits(path)
    a, b = kolt.estimate_poisson_gaussian(z)
    offset = float(np.percentile(z, 0.1))
    # Stabilised with the model found; its flat-part noise by the Gaussian estimator.
    f = 2.0 / a * np.sqrt(np.maximum(a * z + 0.375 * a * a + b, 0.0))
    sigma = kolt.estimate_sigma(f / f.max()) / 255 * f.max()
    return {"file": os.path.basename(path), "object": cards.get("OBJECT", "?"), "shape": list(z.shape),
            "min": float(z.min()), "max": float(z.max()), "a": a, "b": b, "stabilised_sigma": sigma,
            "offset_note": offset}


def targets(results, costs, whole=()):
    """The issue's targets, met or not and by how much, from this run."""
    fams = ("poisson", "poisson-gaussian")
    peaks = sorted({r["peak"] for r in results})
    mean = lambda f, p, k: np.mean([k(r) for r in results if r["family"] == f and r["peak"] == p])
    margins = [mean(f, p, lambda r: r["kolt_true"] - r["best_peer"]) for f in fams for p in peaks]
    below = [r for r in results if r["kolt_true"] < r["best_peer"]]
    high = [p for p in peaks if p >= 4]
    gaps = [mean(f, p, lambda r: r["kolt_estimated"] - r["kolt_true"]) for f in fams for p in high]
    a_off, _, b_off, pg = off_cases(results)
    status = lambda ok: "met" if ok else "not met"
    rows = ["## Targets", "", "| target | this run | status |", "|---|---|---|",
            f"| true a, b: mean ≥ +1.0 dB over the best peer at every peak, both families | "
            f"{min(margins):+.2f} to {max(margins):+.2f} dB | {status(min(margins) >= 1.0)} |",
            f"| no image below its best peer | {len(below)} of {len(results)} cases below"
            + (" (" + ", ".join(f"{r['image']} {r['family']} {r['peak']:g}: {r['kolt_true'] - r['best_peer']:+.2f}"
                                for r in below) + ")" if below else "") + f" | {status(not below)} |"]
    if high:
        n_high = len([r for r in results if r["peak"] >= 4])
        rows += [f"| estimated a, b within 0.2 dB of the true ones on average, peaks ≥ 4 | "
                 f"{min(gaps):+.2f} to {max(gaps):+.2f} dB | {status(max(abs(g) for g in gaps) <= 0.2)} |",
                 f"| a within 10 % (every image, peaks ≥ 4), 256² crops | {len(a_off)} of {n_high} cases off | "
                 f"{status(not a_off)} |",
                 f"| √b within 20 % (Poisson–Gaussian, every image, peaks ≥ 4), 256² crops | {len(b_off)} of "
                 f"{len(pg)} cases off | {status(not b_off)} |"]
        if whole:
            wa, wn, wb, wpg = off_cases(whole)
            rows += [f"| a within 10 %, whole photographs | {len(wa)} of {len(wn)} cases off | {status(not wa)} |",
                     f"| √b within 20 %, whole photographs | {len(wb)} of {len(wpg)} cases off | {status(not wb)} |"]
    rows.append("| inverse unbiased to 1 % of the mean from 0.5 count | 1e-4, a unit test against a direct sum | met |")
    if costs:
        one = [c["one_pass_ratio"] for c in costs]
        auto = [c["ratio"] for c in costs]
        within = sum(r <= 1.1 for r in one)
        rows.append(f"| cost ≤ 10 % over the Gaussian call | one pass: median {np.median(one):.2f} ×, {min(one):.2f} to "
                    f"{max(one):.2f} × ({within} of {len(one)} within 1.10); automatic passes: {min(auto):.2f} to "
                    f"{max(auto):.2f} × | one pass {status(np.median(one) <= 1.1)} on the median"
                    f"{'' if within == len(one) else ', not in every run'}; several passes not met |")
    return rows + [""]


def estimate_table(rows, family):
    """Median and worst estimated a and sqrt(b) per peak over the images, and the cases off."""
    rs = [r for r in rows if r["family"] == family]
    lines = ["| peak | a median | a worst | sqrt(b) median | sqrt(b) worst | cases off (a / sqrt(b)) |",
             "|---:|---:|---:|---:|---:|---|"]
    for p in sorted({r["peak"] for r in rs}):
        q = [r for r in rs if r["peak"] == p]
        a = np.array([r["a_hat"] for r in q])
        sb = np.sqrt(np.array([r["b_hat"] for r in q]))
        truth = p / 10 if family != "poisson" else 0.0
        off = [r["image"] + (" (a)" if abs(r["a_hat"] - 1) > 0.1 else "")
               + (" (√b)" if family != "poisson" and abs(np.sqrt(r["b_hat"]) - truth) > 0.2 * truth else "")
               for r in q if abs(r["a_hat"] - 1) > 0.1 or (family != "poisson" and
                                                            abs(np.sqrt(r["b_hat"]) - truth) > 0.2 * truth)]
        lines.append(f"| {p:g} | {np.median(a):.3f} | {a[np.argmax(np.abs(a - 1))]:.3f} | {np.median(sb):.3f} | "
                     f"{sb[np.argmax(np.abs(sb - truth))]:.3f} | {', '.join(off) if p >= 4 else ''} |")
    return lines


def report(results, costs, out, frame=None, whole=()):
    names = list(dict.fromkeys(r["image"].split("/")[-1] for r in results))
    lines = ["# Poisson and Poisson-Gaussian noise", "",
             "Made by `bench/poisson_quality.py` (see its docstring for the protocol). Mean PSNR (dB) of "
             f"{len(names)} photographs ({', '.join(names)}), 256 x 256 centre crops, grey. The passes were "
             f"tuned on {', '.join(TUNED)}; the others are held out. The machine was shared "
             "with other jobs while it ran. `poisson-findings.md` has the measurements behind the choices, "
             "`poisson_frames.md` the stacks.", ""]
    lines += targets(results, costs, whole)
    for family in ("poisson", "poisson-gaussian"):
        rs = [r for r in results if r["family"] == family]
        peaks = sorted({r["peak"] for r in rs})
        lines += [f"## {family}" + (" (read-noise sigma = peak / 10)" if family != "poisson" else ""), "",
                  "| peak | best peer | kolt, true (a, b) | margin | worst image margin | held-out margin | "
                  "kolt, estimated | est. - true | one Gaussian sigma |",
                  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for p in peaks:
            q = [r for r in rs if r["peak"] == p]
            held = [r for r in q if r["image"] not in TUNED]
            m = lambda k, s=q: np.mean([r[k] for r in s])
            margins = [r["kolt_true"] - r["best_peer"] for r in q]
            hm = np.mean([r["kolt_true"] - r["best_peer"] for r in held]) if held else float("nan")
            lines.append(f"| {p:g} | {m('best_peer'):.2f} | {m('kolt_true'):.2f} | {np.mean(margins):+.2f} | "
                         f"{min(margins):+.2f} | {hm:+.2f} | {m('kolt_estimated'):.2f} | "
                         f"{m('kolt_estimated') - m('kolt_true'):+.2f} | {m('kolt_gaussian'):.2f} |")
        lines += ["", "Best peer per image (counts):", ""]
        names = {}
        for r in rs:
            names[r["best_peer_name"]] = names.get(r["best_peer_name"], 0) + 1
        lines += [", ".join(f"{k}: {v}" for k, v in sorted(names.items(), key=lambda kv: -kv[1])), ""]
        lines += ["Estimated parameters on the 256 x 256 crops (a true 1; sqrt(b) true peak / 10 or 0): median "
                  "and worst over the images, and the cases off at peaks ≥ 4", ""]
        lines += estimate_table(results, family) + [""]
        if whole:
            lines += ["The same on the whole photographs (" + ", ".join(
                          sorted({f"{r['image']} {r['shape'][0]} x {r['shape'][1]}" for r in whole})) + "):", ""]
            lines += estimate_table(whole, family) + [""]
    if frame:
        lines += ["## A real count image", "",
                  f"`{frame['file']}` from Debian's python3-skimage (a {frame['shape'][1]} x {frame['shape'][0]} CCD "
                  f"frame, OBJECT '{frame['object']}', values {frame['min']:g} to {frame['max']:g} ADU; no clean "
                  "reference). Estimated a = "
                  f"{frame['a']:.4g}, b = {frame['b']:.4g} (ADU). Stabilised with them, the noise measured in its "
                  f"flattest parts has sigma {frame['stabilised_sigma']:.3f} (1 is what the transform promises).", ""]
    if costs:
        one_thread = costs[0].get("threads", 0) == 1
        lines += ["## Cost", "", "denoise_poisson (true a, b) against the Gaussian call it makes (kolt.denoise on "
                  "the same image stabilised, at the level the stages are told: one pass's work), on camera tiled, "
                  + ("one thread each, processor time" if one_thread else
                     f"{costs[0].get('threads', 0) or 'all'} threads each, wall time") + ", the "
                  "fastest of the repeats, measured side by side in one run; below about 12 mean counts the Poisson "
                  "path makes several passes (below 1.3 counts about half of them, below 1 on the fast profile, "
                  "unless the scene is sparse and bright; from 1 count the default profile's several passes on a "
                  "sparser grid); `passes=(1, 1, 1)` makes one at any level:", "",
                  "| size | peak | mean count | Poisson, automatic (s) | Poisson, one pass (s) | Gaussian (s) | "
                  "ratio, automatic | ratio, one pass |", "|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for c in costs:
            lines.append(f"| {c['size']}² | {c['peak']:g} | {c.get('counts', float('nan')):.2f} | {c['poisson']:.3f} | "
                         f"{c['one_pass']:.3f} | {c['gaussian']:.3f} | {c['ratio']:.3f} | {c['one_pass_ratio']:.3f} |")
        lines.append("")
    with open(os.path.join(out, "poisson.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "poisson.json"), "w") as f:
        json.dump({"results": results, "cost": costs, "whole": list(whole)}, f, indent=1)


def main():
    ap = poisson_arguments("1,2,4,8,16,32,64", TUNED + HELD_OUT)
    ap.add_argument("--cost-sizes", default="512,2048")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--peers-from", default=None,
                    help="a poisson.json of the same protocol: its peers' scores are taken, not recomputed")
    ap.add_argument("--no-cost", action="store_true")
    ap.add_argument("--cost-only", action="store_true", help="the cost part alone, printed")
    ap.add_argument("--cost-threads", type=int, default=0, help="threads of both calls (0: every CPU)")
    ap.add_argument("--cost-peaks", default="64,16,4,2,1")
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                    help="a setting for kolt's Poisson calls (repeatable)")
    args = ap.parse_args()
    grids = {"nlmeans": [0.4, 0.6, 0.8, 1.0, 1.3], "tv": [0.3, 0.5, 0.8, 1.2, 1.8],
             "wavelet": [0.5, 0.75, 1.0, 1.4, 2.0], "opencv": [0.5, 0.75, 1.0, 1.4, 2.0]}
    peaks = [float(p) for p in args.peaks.split(",")]
    images = args.images.split(",")
    crop = args.crop
    if args.smoke:
        grids = {k: v[1:3] for k, v in grids.items()}
        peaks, images, crop = [4.0, 16.0], ["camera"], 64
    known = {}
    if args.peers_from:
        with open(args.peers_from) as f:
            known = {(r["image"], r["family"], r["peak"]): r["peers"] for r in json.load(f)["results"]}
    cost_peaks = [float(p) for p in args.cost_peaks.split(",")]
    extra = {}
    for item in args.set:
        name, _, value = item.partition("=")
        extra[name] = float(value) if "." in value else int(value) if value.lstrip("-").isdigit() else value
    if args.cost_only:
        cost([int(s) for s in args.cost_sizes.split(",") if s], args.repeat, args.cost_threads, cost_peaks)
        return
    cases = [(n, f, p, crop, grids, known.get((n, f, p)), extra) for f in ("poisson", "poisson-gaussian")
             for p in peaks for n in images]
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for r in pool.map(run_case, cases):
            results.append(r)
            print(f"{r['family']} peak {r['peak']:g} {r['image']}: kolt {r['kolt_true']:.2f} "
                  f"est {r['kolt_estimated']:.2f} gauss {r['kolt_gaussian']:.2f} best peer {r['best_peer']:.2f} "
                  f"({r['best_peer_name']}) a {r['a_hat']:.3f} b {r['b_hat']:.3f}", flush=True)
    # The estimator alone on the whole photographs, which the protocol scales (the crops are for the peers' time).
    whole = list(map(estimate_whole, [(n, f, p) for f in ("poisson", "poisson-gaussian") for p in peaks
                                      for n in images]))
    costs = [] if args.smoke or args.no_cost else cost([int(s) for s in args.cost_sizes.split(",") if s], args.repeat,
                                                       args.cost_threads, cost_peaks)
    fits = os.path.join(SKIMAGE_DATA, "simple.fits")
    frame = real_frame(fits) if os.path.exists(fits) else None
    if frame:
        print("real frame:", frame, flush=True)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        report(results, costs, args.out, frame, whole)


if __name__ == "__main__":
    main()
