'use strict';
// The stream's filter chain as the camera's tools describe it: each tool
// that reports its place in the chain ("stage") and the events it removed
// in the stream's last second ("removed_per_s"), in the order they run.
// Sent to the pages with every status.

const STAGE = '.stage';

function filterChain(params) {
  const list = Array.isArray(params) ? params : [];
  const byName = new Map(list.map((p) => [p.name, p]));
  const chain = [];
  for (const p of list) {
    if (typeof p.name !== 'string' || !p.name.endsWith(STAGE) || typeof p.value !== 'number') continue;
    const tool = p.name.slice(0, -STAGE.length);
    const removed = byName.get(`${tool}.removed_per_s`);
    if (!removed || typeof removed.value !== 'number') continue;
    chain.push({ stage: p.value, name: tool, enabled: byName.get(`${tool}.enabled`)?.value === true, removedPerSecond: removed.value });
  }
  chain.sort((a, b) => a.stage - b.stage);
  return chain.map(({ name, enabled, removedPerSecond }) => ({ name, enabled, removedPerSecond }));
}

// What of a listing the pages do not already follow through the status:
// the listing less the removed counts, which change every second.
function paramsSignature(params) {
  const list = Array.isArray(params) ? params : [];
  return JSON.stringify(list.map((p) => (typeof p.name === 'string' && p.name.endsWith('.removed_per_s') ? { ...p, value: null } : p)));
}

module.exports = { filterChain, paramsSignature };
