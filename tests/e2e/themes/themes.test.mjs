// The terminal's colours: each ANSI colour of each theme reads against its background (4.5:1,
// WCAG AA for text) and still looks like the colour its name says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { THEMES } from '../../../web/js/terminal/themes.js';

const BASE = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
const NAMES = [...BASE, ...BASE.map((n) => `bright${n[0].toUpperCase()}${n.slice(1)}`)];
// The hue (degrees) each name stands for; black and white are greys.
const HUE = { red: 0, yellow: 50, green: 110, cyan: 185, blue: 215, magenta: 295 };

const channels = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
function luminance(hex) {
  const [r, g, b] = channels(hex).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
// {hue, saturation} as HSL has them.
function hsl(hex) {
  const [r, g, b] = channels(hex);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  const l = (max + min) / 2;
  const saturation = d === 0 ? 0 : d / (1 - Math.abs(2 * l - 1));
  let hue = 0;
  if (d) hue = max === r ? ((g - b) / d) % 6 : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return { hue: (hue * 60 + 360) % 360, saturation };
}

for (const [theme, colours] of Object.entries(THEMES)) {
  test(`${theme} theme: every ANSI colour given, readable on the background, its hue kept`, () => {
    for (const name of NAMES) {
      const colour = colours[name];
      assert.match(colour || '', /^#[0-9a-f]{6}$/, `${theme} ${name}`);
      // Black on the dark background is the background's own shade, as in every terminal.
      if (!(theme === 'dark' && name === 'black')) {
        const ratio = contrast(colour, colours.background);
        assert.ok(ratio >= 4.5, `${theme} ${name} ${colour}: ${ratio.toFixed(2)}:1`);
      }
      const base = name.replace(/^bright(.)/, (_, c) => c.toLowerCase());
      const { hue, saturation } = hsl(colour);
      if (base in HUE) {
        const off = Math.min(Math.abs(hue - HUE[base]), 360 - Math.abs(hue - HUE[base]));
        assert.ok(saturation > 0.18 && off <= 35, `${theme} ${name} ${colour}: hue ${hue.toFixed(0)}, saturation ${saturation.toFixed(2)}`);
      } else {
        assert.ok(saturation < 0.15, `${theme} ${name} ${colour} is no grey`);
      }
    }
    assert.equal(new Set(NAMES.map((n) => colours[n])).size, NAMES.length, `${theme}: two colours alike`);
  });
}
