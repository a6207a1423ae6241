#!/usr/bin/env bash
# The README's GNU parallel recipe on a handful of exposures: every result
# must equal the tool's own batch run's, plane for plane.
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p exposures results batch
for seed in 1 2 3 4 5; do
  "$tool" simulate "exposures/exp$seed.fits" --reads 6 --size 32x32 --seed "$seed"
done
# Run twice: the second run skips every result the first one wrote.
for run in first again; do
  ls exposures/*.fits | parallel --will-cite --halt never --joblog "$run.log" \
    "$tool run {} results/{/} --skip-existing 2> results/{/.}.$run"
done
grep -q "skipped, it exists" results/exp1.again || { echo "parallel recipe: the rerun did not skip" >&2; exit 1; }
"$tool" run exposures/*.fits --out-dir batch --quiet
/usr/bin/python3 - <<'PY'
import glob, os
from astropy.io import fits
for path in sorted(glob.glob("batch/*.fits")):
    with fits.open(path) as a, fits.open("results/" + os.path.basename(path)) as b:
        assert [(h.name, h.ver) for h in a] == [(h.name, h.ver) for h in b], path
        assert all(x.data.tobytes() == y.data.tobytes() for x, y in zip(a[1:], b[1:])), path
PY
echo "parallel recipe: $(ls results/*.fits | wc -l) results equal the batch run's"
