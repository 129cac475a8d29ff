// The name characters of the fifth edition of XML 1.0 that expat, which
// holds names past ASCII to the fourth edition's classes, refuses: the full
// reader reads a document that holds them with placeholders, characters
// expat takes in the same places, and gives the document the originals.
// Internal to core/orvanexml_expat.cpp and its tests. The file is read in
// pieces twice: once to choose the placeholders, once to parse it with
// them; it is never held whole.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The file's place, for the references that the parser replaces inside a
// declaration before it reads the result as markup: inside the literal
// value of an entity declared in the internal subset, or not. Fed the
// file's bytes in order; past the prolog (the first byte of the document
// element) it tracks nothing more. It follows only what a well-formed
// prolog holds: comments, processing instructions, the document type
// declaration with its literals and its internal subset (declarations with
// their literals, parameter entity references).
class TEntityValueTracker {
 public:
  bool Done() const { return fState == kDone; }
  // The byte last stepped lies inside an entity's literal value (its
  // quotes excluded).
  bool InValue() const { return fState == kValue; }
  void Step(char C);

 private:
  enum TState { kProlog, kSubset, kOpen, kPi, kComment, kDoctype, kDecl, kEntity, kLiteral, kValue, kDone };
  void Opened(char C);
  void Entity(char C);
  void EndWord();
  TState Back() const { return fInSubset ? kSubset : kProlog; }

  TState fState = kProlog;
  TState fAfterLiteral = kProlog;  // where a literal's closing quote leads
  bool fInSubset = false;
  std::string fWord;       // what follows "<", up to the markup it begins
  char fQuote = 0;         // that closes the current literal or value
  char fPrevious = 0;      // in a processing instruction
  int fDashes = 0;         // in a comment: "-" just before
  int fWords = 0;          // of an entity declaration, "%" left out
  bool fInWord = false;    //
  bool fPercent = false;   // the current word began with "%"
  size_t fWordLength = 0;  //
};

// Reads a UTF-8 document file in pieces, in one of two ways. Scanning
// (TPlaceholderScan) notes the name characters the parser refuses and
// every code point the text holds or refers to; rewriting
// (TPlaceholderRewrite) gives the same bytes with each refused character
// replaced by its placeholder, wherever it stands (a byte order mark at the
// start excepted, which stays one), and each character reference inside an
// entity's literal value to such a character replaced by a reference to
// its placeholder of the same length: the parser replaces those references
// when the entity is declared and reads the result as markup, where it can
// be a name. Each character keeps its place in lines and columns. Holds a
// few bytes between pieces (an unfinished character or reference), never
// the file.
class TNameCharacterWalk {
 protected:
  TNameCharacterWalk() = default;
  ~TNameCharacterWalk() = default;
  // Walks Piece, the next bytes; Last: no bytes follow. Out: the
  // rewritten bytes are appended to it; null to scan.
  void Walk(std::string_view Piece, bool Last, std::string* Out);

  // The refused characters, in the order the text first holds them, and
  // those that a reference inside an entity's value gives (and that need a
  // placeholder below them, which a reference of the same length can give).
  std::vector<char32_t> fRefused;
  std::vector<char32_t> fReferenced;
  std::vector<bool> fUsed = std::vector<bool>(0x110000);  // code points the text holds
  const TPlaceholders* fForward = nullptr;                // original -> placeholder, to rewrite
  std::vector<bool> fReplaced;                            // the keys of fForward

 private:
  void Character(std::string_view Bytes, char32_t C, std::string* Out);
  void Reference(std::string* Out);

  TEntityValueTracker fTracker;
  std::string fCarry;      // an unfinished character at the end of the last piece
  std::string fJoined;     // fCarry and the next piece
  std::string fReference;  // an unfinished reference inside an entity's value
  bool fAtStart = true;
};

// Scans a text for WithPlaceholders and its streaming use: feed it the
// file's bytes, then Choose.
class TPlaceholderScan : private TNameCharacterWalk {
 public:
  TPlaceholderScan();
  ~TPlaceholderScan();
  void Feed(std::string_view Piece, bool Last);
  // After the last piece: a placeholder for each refused character, a
  // code point that neither occurs in the text nor is given by a
  // reference in it, nor in an entity's text, whose references are replaced
  // when it is declared (a reference to "&" there makes another reference
  // of what follows: up to eight such rounds are followed); a letter of the
  // fourth edition for a character a name may begin with, a combining
  // character for one it may only hold after its first. Back gets
  // placeholder -> original, Forward the other way. False when there are
  // not enough placeholders, or more rounds of references.
  bool Choose(TPlaceholders& Back, TPlaceholders& Forward);

 private:
  struct TRound;
  std::vector<TRound> fRounds;
};

// Rewrites a text with the placeholders that TPlaceholderScan chose.
class TPlaceholderRewrite : private TNameCharacterWalk {
 public:
  explicit TPlaceholderRewrite(const TPlaceholders& Forward);
  // Appends the rewritten bytes of Piece, the next bytes, to Out.
  void Feed(std::string_view Piece, bool Last, std::string& Out) { Walk(Piece, Last, &Out); }
};

// Text with every name character that the parser refuses replaced by a
// placeholder, as TPlaceholderScan chooses them and TPlaceholderRewrite
// puts them in. Back gets the placeholders and their originals; false when
// there are not enough placeholders, or more rounds of references.
bool WithPlaceholders(std::string& Text, TPlaceholders& Back);

}  // namespace orvane::xmlplaceholders
