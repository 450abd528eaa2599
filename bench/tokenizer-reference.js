// Reference side of bench-tokenizer: encodes every text of a JSON-lines file with the reference
// tokenizer library, one text per call, and writes the time and the ids and byte offsets.
// Usage: node tokenizer-reference.js <tokenizer.json> <texts.jsonl> <out.json>
'use strict';
const fs = require('fs');
const { Tokenizer } = require('@anush008/tokenizers');

(async () => {
  const [tokPath, textsPath, outPath] = process.argv.slice(2);
  const tok = Tokenizer.fromFile(tokPath);
  const texts = fs.readFileSync(textsPath, 'utf8').split('\n').filter((l) => l.length).map((l) => JSON.parse(l));
  for (let i = 0; i < Math.min(20, texts.length); i++) await tok.encode(texts[i], null, { addSpecialTokens: false });
  const encodings = [];
  const t0 = process.hrtime.bigint();
  for (const t of texts) encodings.push(await tok.encode(t, null, { addSpecialTokens: false }));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const results = encodings.map((e, k) => {
    const map = [0];
    let b = 0;
    for (const c of Array.from(texts[k])) { b += Buffer.byteLength(c, 'utf8'); map.push(b); }
    return { ids: e.getIds(), offsets: e.getOffsets().map(([s, f]) => [map[s], map[f]]) };
  });
  fs.writeFileSync(outPath, JSON.stringify({ seconds, results }));
})().catch((e) => { console.error(e.message); process.exit(1); });
