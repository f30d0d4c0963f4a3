'use strict';
// Writes the detectors' golden files from the reference implementation (face-api 1.7.15 on tfjs).
// Run from this folder (see README.md):
//   NODE_PATH=PEER_DIR/node_modules node make_detector_golden.js PEER_DIR /path/to/face-api/demo
// Inputs are lossless BMPs made here from the demo pictures by box-averaging, so the C++ side reads the very
// same pixels.
const fs = require('fs');
const path = require('path');
const [peerDir, demoDir] = process.argv.slice(2);
const { decodeImage, writeBmp24 } = require(path.join(path.resolve(peerDir), 'lib/image.js'));
const faceapiLib = require(path.join(path.resolve(peerDir), 'lib/faceapi.js'));

// Box-average downscale of an integer factor, after cutting [x, y, w, h].
function shrink(img, [x0, y0, w, h], f) {
  const W = Math.floor(w / f); const H = Math.floor(h / f);
  const out = new Uint8Array(W * H * 3);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) for (let c = 0; c < 3; c++) {
    let s = 0;
    for (let dy = 0; dy < f; dy++) for (let dx = 0; dx < f; dx++) s += img.data[((y0 + y * f + dy) * img.width + x0 + x * f + dx) * 3 + c];
    out[(y * W + x) * 3 + c] = Math.round(s / (f * f));
  }
  return { width: W, height: H, data: out };
}

function writeFloats(file, typed) {
  fs.writeFileSync(file, Buffer.from(new Float32Array(typed).buffer));
}

async function main() {
  const demo = demoDir;
  const inputs = [
    { name: 'sample1_384x256', src: 'sample1.jpg', rect: [0, 0, 1920, 1280], f: 5 },
    { name: 'sample6_180x270', src: 'sample6.jpg', rect: [500, 100, 900, 1350], f: 5 },
  ];
  const ctx = await faceapiLib.initFaceApi(process.env.BACKEND || 'cpu');
  const { tf, faceapi } = ctx;
  await faceapi.nets.ssdMobilenetv1.loadFromDisk(path.join(path.dirname(require.resolve('@vladmandic/face-api/package.json')), 'model'));
  await faceapi.nets.tinyFaceDetector.loadFromDisk(path.join(path.dirname(require.resolve('@vladmandic/face-api/package.json')), 'model'));
  const summary = {};
  for (const inp of inputs) {
    const img = shrink(decodeImage(fs.readFileSync(path.join(demo, inp.src))), inp.rect, inp.f);
    fs.writeFileSync(`${inp.name}.bmp`, writeBmp24(img));
    const tensor = tf.tensor3d(Int32Array.from(img.data), [img.height, img.width, 3], 'int32');
    const netInput = await faceapi.toNetInput(tensor);
    // SSD: decoded boxes [5118, 4] (ymin, xmin, ymax, xmax relative to the 512 square) and scores [5118].
    const { boxes, scores } = faceapi.nets.ssdMobilenetv1.forwardInput(netInput);
    writeFloats(`${inp.name}.ssd_boxes.f32`, boxes[0].dataSync());
    writeFloats(`${inp.name}.ssd_scores.f32`, scores[0].dataSync());
    // Tiny: the raw 13×13×25 grid (NHWC) at 416.
    const grid = faceapi.nets.tinyFaceDetector.forwardInput(netInput, 416);
    writeFloats(`${inp.name}.tiny_grid.f32`, grid.dataSync());
    const ssd = await faceapi.nets.ssdMobilenetv1.locateFaces(tensor, new faceapi.SsdMobilenetv1Options({ minConfidence: 0.5 }));
    const tiny = await faceapi.nets.tinyFaceDetector.locateFaces(tensor, new faceapi.TinyFaceDetectorOptions({ inputSize: 416, scoreThreshold: 0.5 }));
    const asList = (d) => d.map((f) => ({ score: f.score, box: [f.box.left, f.box.top, f.box.right, f.box.bottom] }));
    summary[inp.name] = { width: img.width, height: img.height, ssd: asList(ssd), tiny: asList(tiny) };
  }
  fs.writeFileSync('detections.json', `${JSON.stringify(summary, null, 1)}\n`);
}

main().catch((e) => { console.error(e); process.exit(1); });
