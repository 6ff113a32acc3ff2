'use strict';
// "listParams" on the default simulated camera (idle, not streaming):
// microseconds per call, median of several rounds after a warm-up.
const os = require('node:os');
const { native, sim } = require('../test/js/helpers');

const WARMUP_CALLS = 2000;
const ROUNDS = 9;
const CALLS_PER_ROUND = 5000;

sim.resetWorld();
const [camera] = native.listCameras();
if (!camera) throw new Error('no simulated camera attached');
native.openCamera(camera.serial);

let entries = 0;
for (let i = 0; i < WARMUP_CALLS; i += 1) entries = native.listParams().length;

const perCallUs = [];
for (let round = 0; round < ROUNDS; round += 1) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < CALLS_PER_ROUND; i += 1) native.listParams();
  perCallUs.push(Number(process.hrtime.bigint() - start) / 1e3 / CALLS_PER_ROUND);
}
perCallUs.sort((a, b) => a - b);
native.shutdown();

const median = perCallUs[Math.floor(ROUNDS / 2)];
console.log(`params.bench: ${os.cpus()[0].model}, ${os.availableParallelism?.() ?? os.cpus().length} cores`);
console.log(
  `params.bench listParams on ${camera.serial} (${entries} entries): ` +
    `${median.toFixed(2)} us per call (median of ${ROUNDS} x ${CALLS_PER_ROUND}; ` +
    `min ${perCallUs[0].toFixed(2)}, max ${perCallUs[ROUNDS - 1].toFixed(2)})`,
);
