#pragma once
// Tests and changes of flag bits in a word, for the core's many 16-, 32- and 64-bit flag words.
// Stored back in the word's own type.

template <class Word, class Bits>
constexpr bool Has(Word word, Bits bits) {
  return (word & bits) != 0;
}

template <class Word, class Bits>
constexpr void Set(Word& word, Bits bits) {
  word = static_cast<Word>(word | bits);
}

template <class Word, class Bits>
constexpr void Clear(Word& word, Bits bits) {
  word = static_cast<Word>(word & ~bits);
}
