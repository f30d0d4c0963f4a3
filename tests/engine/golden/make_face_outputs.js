#!/usr/bin/env node
'use strict';

// Runs the reference nets (the peer tool's crop.js) on the golden face crops and writes their raw
// outputs as plain text, one "name v0 v1 ..." line per output, for the engine's golden tests.
// usage: node make_face_outputs.js PEER_TOOL_DIR GOLDEN_DIR

const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [peerDir, goldenDir] = process.argv.slice(2);
if (!goldenDir) {
  process.stderr.write('usage: node make_face_outputs.js PEER_TOOL_DIR GOLDEN_DIR\n');
  process.exit(2);
}
const crops = ['face150.bmp', 'face85x102.bmp'];
const outputs = {
  landmarks: (o) => ({ raw: o.raw, positions: o.positions.flat() }),
  recognition: (o) => ({ descriptor: o.descriptor }),
  agegender: (o) => ({ age: [o.age], genderLogits: o.genderLogits }),
};

for (const [net, pick] of Object.entries(outputs)) {
  const files = crops.map((c) => path.resolve(goldenDir, c));
  const text = execFileSync('node', [path.join(peerDir, 'crop.js'), '--net', net, ...files],
    { cwd: peerDir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  text.trim().split('\n').map((l) => JSON.parse(l)).forEach((o, i) => {
    const lines = Object.entries(pick(o)).map(([k, v]) => `${k} ${v.map((x) => x.toPrecision(9)).join(' ')}`);
    fs.writeFileSync(path.join(goldenDir, `${path.parse(crops[i]).name}.${net}.txt`), `${lines.join('\n')}\n`);
  });
}
