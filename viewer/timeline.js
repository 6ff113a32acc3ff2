'use strict';

// Timeline entries condensed for the page: bins as two parallel arrays,
// trigger pulses apart.
function condenseTimeline(entries) {
  const bins = { t: [], c: [] };
  const triggers = [];
  for (const e of entries) {
    if (e.hasTrigger) triggers.push({ t: e.timestampUs, id: e.triggerId });
    else {
      bins.t.push(e.timestampUs);
      bins.c.push(e.eventCount);
    }
  }
  return { bins, triggers };
}

module.exports = { condenseTimeline };
