#!/usr/bin/env bash
# Makes the video clips of the video tests and benchmarks from the demo pictures, with FFmpeg's command-line tool.
#   make_clips.sh DEMO_DIR OUT_DIR            the test clips (6 s each), in OUT_DIR
#   make_clips.sh DEMO_DIR OUT_DIR SECONDS    also bench-SECONDS.mp4: 1280 x 720 H.264 at 30 frames a second, the
#                                             pattern below over and over
# The test clips show person A from 0 to 2 s, nobody from 2 to 3 s, person B from 3 to 5 s and A again from 5 to
# 6 s, each face drifting and growing a little from frame to frame:
#   people.mp4 (H.264), people.webm (VP9), rotated.mp4 (stored turned a quarter, with rotation metadata that
#   turns it upright), truncated.mp4 (people.mp4 with its index first, cut after 60 % of its bytes).
set -euo pipefail
demo=$1
out=$2
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Person A: the woman on the right of sample1; person B: the woman on the right of sample5.
faces="[1:v]crop=600:600:1260:40,loop=-1:1:0,scale=w='300+10*t':h=-1:eval=frame[a];
[2:v]crop=600:600:1240:220,loop=-1:1:0,scale=w='300+10*t':h=-1:eval=frame[b]"
people() {  # size, seconds of the 6-second pattern repeated, output options...
  local size=$1 seconds=$2
  shift 2
  ff -f lavfi -i "color=c=0x606060:s=$size:r=25:d=$seconds" -i "$demo/sample1.jpg" -i "$demo/sample5.jpg" \
    -filter_complex "$faces;
[0:v][a]overlay=x='60+15*mod(t,6)':y='40+4*mod(t,6)':enable='lt(mod(t,6),2)+gte(mod(t,6),5)':shortest=1[v];
[v][b]overlay=x='260-10*(mod(t,6)-3)':y=60:enable='between(mod(t,6),3,5)':shortest=1,format=yuv420p[out]" \
    -map "[out]" -t "$seconds" "$@"
}

if [ ! -s "$out/people.mp4" ]; then
  people 640x480 6 -c:v libx264 -preset veryfast -crf 23 -movflags +faststart "$out/people.tmp.mp4"
  mv "$out/people.tmp.mp4" "$out/people.mp4"
fi
[ -s "$out/people.webm" ] ||
  { ff -i "$out/people.mp4" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -crf 40 -b:v 0 "$out/people.tmp.webm" &&
      mv "$out/people.tmp.webm" "$out/people.webm"; }
# Stored turned a quarter to the right, with the display matrix that turns it back (set on a copy: FFmpeg 5
# writes the rotation tag of a stream it copies, not of one it encodes).
if [ ! -s "$out/rotated.mp4" ]; then
  ff -i "$out/people.mp4" -vf transpose=clock -c:v libx264 -preset veryfast -crf 23 "$out/turned.tmp.mp4"
  ff -i "$out/turned.tmp.mp4" -c copy -metadata:s:v:0 rotate=90 "$out/rotated.tmp.mp4"
  rm "$out/turned.tmp.mp4"
  mv "$out/rotated.tmp.mp4" "$out/rotated.mp4"
fi
if [ ! -s "$out/truncated.mp4" ]; then
  size=$(stat -c %s "$out/people.mp4")
  head -c $((size * 6 / 10)) "$out/people.mp4" > "$out/truncated.mp4"
fi

# A minute is encoded; longer clips repeat it without encoding again.
if [ $# -ge 3 ] && [ ! -s "$out/bench-60.mp4" ]; then
  people 1280x720 60 -r 30 -c:v libx264 -preset veryfast -crf 23 "$out/bench-60.tmp.mp4"
  mv "$out/bench-60.tmp.mp4" "$out/bench-60.mp4"
fi
if [ $# -ge 3 ] && [ ! -s "$out/bench-$3.mp4" ]; then
  ff -stream_loop $((($3 + 59) / 60 - 1)) -i "$out/bench-60.mp4" -c copy -t "$3" "$out/bench-$3.tmp.mp4"
  mv "$out/bench-$3.tmp.mp4" "$out/bench-$3.mp4"
fi
