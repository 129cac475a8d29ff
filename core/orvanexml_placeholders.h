// The name characters of the fifth edition of XML 1.0 that expat, which
// holds names past ASCII to the fourth edition's classes, refuses: the full
// reader reads a document that holds them with placeholders, characters
// expat takes in the same places, and gives the document the originals.
// Internal to core/orvanexml_expat.cpp and its tests.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::xmlplaceholders {

// True when expat takes the code point C in a name: as its first character
// (Start), or after "a". What it takes is asked of it, once a code point and
// thread. Throws std::bad_alloc when no parser can be made.
bool ExpatTakes(char32_t C, bool Start);

// A name character that expat refuses where a name may hold it.
bool FifthEditionOnly(char32_t C);

// The code points that stand in the parser's input for the name characters
// it refuses, and back: placeholder -> original.
using TPlaceholders = std::unordered_map<char32_t, char32_t>;

// Out gets Text with every placeholder of Back turned into its original
// character.
void MapBack(const TPlaceholders& Back, std::string_view Text, std::string& Out);

// Text once its character references are replaced by their characters (as
// an entity's text is when it is declared).
std::string WithReferencesReplaced(std::string_view Text);

// Text with every name character that the parser refuses replaced by a
// placeholder it takes in the same places: a letter of the fourth edition for
// a character a name may begin with, a combining character for one it may
// only hold after its first. A placeholder is a code point that neither
// occurs in Text nor is given by a character reference in it, nor in the
// text of an entity, whose references are replaced when it is declared (a
// reference to "&" there makes another reference of what follows: up to
// eight such rounds are followed). Each character keeps its place in lines
// and columns; a byte order mark stays one. Back gets the placeholders and
// their originals; false when there are not enough placeholders, or more
// rounds of references.
bool WithPlaceholders(std::string& Text, TPlaceholders& Back);

}  // namespace orvane::xmlplaceholders
