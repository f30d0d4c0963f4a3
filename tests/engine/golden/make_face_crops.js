#!/usr/bin/env node
'use strict';

// Writes the fixed, lossless face crops the engine's golden tests feed to the face nets.
// usage: node make_face_crops.js PEER_TOOL_DIR DEMO_DIR OUT_DIR
// Each crop is cut out of a demo picture (decoded by the peer tool's own JPEG reader) and shrunk by
// plain area averaging; how it is made does not matter, only that the committed BMP never changes.

const fs = require('fs');
const path = require('path');

const [peerDir, demoDir, outDir] = process.argv.slice(2);
if (!outDir) {
  process.stderr.write('usage: node make_face_crops.js PEER_TOOL_DIR DEMO_DIR OUT_DIR\n');
  process.exit(2);
}
const { loadImageFile, cropRgb, writeBmp24 } = require(path.join(path.resolve(peerDir), 'lib/image'));

function shrink(img, width, height) {
  const out = new Uint8Array(width * height * 3);
  const sx = img.width / width;
  const sy = img.height / height;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const x0 = Math.floor(x * sx);
      const x1 = Math.max(x0 + 1, Math.floor((x + 1) * sx));
      const y0 = Math.floor(y * sy);
      const y1 = Math.max(y0 + 1, Math.floor((y + 1) * sy));
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        for (let v = y0; v < y1; v++) for (let u = x0; u < x1; u++) sum += img.data[(v * img.width + u) * 3 + c];
        out[(y * width + x) * 3 + c] = Math.round(sum / ((x1 - x0) * (y1 - y0)));
      }
    }
  }
  return { width, height, data: out };
}

const crops = [
  // a square face as the recognition net takes it: no padding, no resize for that net
  { name: 'face150.bmp', picture: 'sample1.jpg', rect: [369, 394, 213, 213], size: [150, 150] },
  // a portrait face box with an odd side difference: exercises the padding and the bilinear resize
  { name: 'face85x102.bmp', picture: 'sample1.jpg', rect: [1475, 199, 203, 240], size: [85, 102] },
];

for (const c of crops) {
  const picture = loadImageFile(path.join(demoDir, c.picture));
  const img = shrink(cropRgb(picture, c.rect), c.size[0], c.size[1]);
  fs.writeFileSync(path.join(outDir, c.name), writeBmp24(img));
}
