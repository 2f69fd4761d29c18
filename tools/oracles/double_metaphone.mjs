// Reference Double Metaphone codes from the double-metaphone npm package, an
// independent implementation that the text tests compare ours with.
//   node double_metaphone.mjs PACKAGE_DIR WORDS_FILE
// prints, for every line of WORDS_FILE, "primary<TAB>secondary" (the secondary
// empty when it equals the primary).
import {readFileSync} from 'node:fs'
import {pathToFileURL} from 'node:url'
import {join} from 'node:path'

const [packageDir, wordsFile] = process.argv.slice(2)
const {doubleMetaphone} = await import(pathToFileURL(join(packageDir, 'index.js')).href)
const words = readFileSync(wordsFile, 'utf8').split('\n')
if (words.length > 0 && words[words.length - 1] === '') words.pop()
const out = words.map((word) => {
  const [primary, secondary] = doubleMetaphone(word)
  return primary + '\t' + (secondary === primary ? '' : secondary)
})
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''))
