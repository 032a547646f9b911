#!/usr/bin/env bash
# Regenerates the front end's media and display face. The outputs are committed, so neither the build nor
# the tests run this; it needs ffmpeg (libvpx), fonts-inter and python3-fonttools with python3-brotli.
#
#   frontend/media/iceberg-water.webm   VP9, 960x540, procedural water under an ice edge, seamless 6 s loop
#   frontend/media/hearth-fire.webm     VP9 with alpha, procedural flame, seamless 3 s loop
#   frontend/media/hearth-room.jpg      1200x630 white room; the firebox is the rectangle at
#                                       left 42.33 %, top 58.10 %, width 16.25 %, height 25.71 %
#   frontend/fonts/display-{700,800}.woff2 and their @font-face rules inlined into frontend/core/theme.css
#
# Every clip is periodic in its own length (each moving term turns a whole number of times per loop), so
# the loop has no seam.
set -euo pipefail
cd "$(dirname "$0")/.."
media=frontend/media
fonts=frontend/fonts
mkdir -p "$media" "$fonts"
ff=(ffmpeg -hide_banner -loglevel error -y)

only=${1:-all}

if [[ $only == all || $only == media ]]; then
  # Water: three interfering sine fields give moving caustics; a jagged pale band at the top is the ice.
  D=6
  W="pow(abs(sin(X/19+2*PI*T/$D)+sin((X+Y)/27-4*PI*T/$D)+sin(Y/14+2*sin(X/37)+6*PI*T/$D))/3,4)"
  ICE="lt(Y,52+9*sin(X/23)+5*sin(X/8)+3*sin(X/3.1))"
  ICE_SHADE="(1-Y/70)*18+8*sin(X/31+Y/9)"
  "${ff[@]}" -f lavfi -i "color=c=black:s=480x270:r=20:d=$D,format=rgb24,geq=\
r='clip(if($ICE,196+$ICE_SHADE,12+170*$W+10*(Y/H)),0,255)':\
g='clip(if($ICE,220+$ICE_SHADE,44+190*$W+8*(Y/H)),0,255)':\
b='clip(if($ICE,232+$ICE_SHADE,78+180*$W),0,255)',scale=960:540:flags=bicubic" \
    -c:v libvpx-vp9 -crf 48 -b:v 0 -row-mt 1 -cpu-used 4 -an "$media/iceberg-water.webm"

  # Fire: intensity rises towards the base, narrows towards the top and is torn by upward-moving waves.
  F="clip((Y/H)*1.25*(1-pow(abs(X-W/2)/(W*0.42),1.6))\
+0.30*(Y/H)*(sin(X/7+Y/9+2*PI*T)+sin(X/11-Y/6+4*PI*T)+sin(Y/5+2*sin(X/13)+6*PI*T))/3\
-0.35+0.25*sin(Y/8+4*PI*T)*(1-Y/H),0,1)"
  "${ff[@]}" -f lavfi -i "color=c=black@0:s=192x256:r=20:d=3,format=rgba,geq=\
r='255*clip(2.2*$F,0,1)':g='255*pow($F,1.3)*0.95':b='255*pow($F,3.5)*0.8':\
a='255*clip(2.4*$F-0.12,0,1)'" \
    -c:v libvpx-vp9 -pix_fmt yuva420p -crf 40 -b:v 0 -auto-alt-ref 0 -an "$media/hearth-fire.webm"

  # Room: wall, floor, fireplace surround, mantel, hearth slab and the dark firebox at x 508, y 366,
  # 195 x 162 px (the percentages above).
  FB='between(X,508,702)*between(Y,366,527)'
  SUR='between(X,456,754)*between(Y,318,539)'
  MANTEL='between(X,432,778)*between(Y,302,317)'
  HEARTH='between(X,476,734)*between(Y,528,545)'
  WALL='238-18*pow(abs(X-600)/600,2)-10*pow(Y/540,1.5)'
  FLOOR='200-(Y-540)*0.25-6*gt(mod(X+(Y-540)*((X-600)/90),120),116)'
  E="if($FB,22+26*pow(clip((Y-366)/162,0,1),2),if($MANTEL,250-8*between(Y,314,317),\
if($HEARTH,215,if($SUR,246-6*pow(abs(X-605)/150,2),if(gt(Y,539),$FLOOR,$WALL)))))"
  "${ff[@]}" -f lavfi -i "color=c=white:s=1200x630:d=1,format=rgb24,geq=\
r='clip($E+4,0,255)':g='clip($E,0,255)':b='clip($E-6*(1-$FB),0,255)'" \
    -frames:v 1 -q:v 4 "$media/hearth-room.jpg"
fi

if [[ $only == all || $only == fonts ]]; then
  # Inter Display (SIL Open Font License) cut down to Latin, Cyrillic and the punctuation the texts use;
  # Chinese falls back to the system faces.
  unicodes="U+0020-007E,U+00A0-00FF,U+0131,U+0152-0153,U+02C6,U+02DA,U+02DC,U+0400-045F,U+0490-0491,\
U+2013-2014,U+2018-201E,U+2022,U+2026,U+2039-203A,U+20AC,U+2116,U+2190-2193,U+21B5,U+2212"
  src=/usr/share/fonts/opentype/inter
  for pair in 700:InterDisplay-Bold 800:InterDisplay-ExtraBold; do
    weight=${pair%%:*}
    /usr/bin/python3 -m fontTools.subset "$src/${pair#*:}.otf" --unicodes="$unicodes" --layout-features='kern,liga,calt' \
      --flavor=woff2 --output-file="$fonts/display-$weight.woff2"
  done
  cp /usr/share/doc/fonts-inter/copyright "$fonts/LICENSE-inter.txt"
  python3 - "$fonts" frontend/core/theme.css <<'PY'
import base64, re, sys
fonts, css_path = sys.argv[1], sys.argv[2]
rules = []
for weight in (700, 800):
    data = base64.b64encode(open(f"{fonts}/display-{weight}.woff2", "rb").read()).decode()
    rules.append("@font-face {\n  font-family: \"Inter Display\";\n  font-style: normal;\n"
                 f"  font-weight: {weight};\n  font-display: swap;\n"
                 f"  src: url(data:font/woff2;base64,{data}) format(\"woff2\");\n}}")
css = open(css_path).read()
begin, end = "/* display-face:begin */", "/* display-face:end */"
pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
if not pattern.search(css):
    sys.exit("theme.css has no display-face markers")
css = pattern.sub(lambda _: begin + "\n" + "\n".join(rules) + "\n" + end, css)
open(css_path, "w").write(css)
PY
fi
ls -l "$media" "$fonts"
