// The quick reader of plain documents against the full reader: what it
// takes, it builds node for node as the full reader does; what it does not
// take (malformed files, and files of what it leaves to the full reader),
// it leaves empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/orvanestore_unit.h"
#include "core/orvanexml_plain.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvane;
using orvane::fuzz::NodeByNode;

// The full reader, fed in small pieces: it never takes the quick way.
std::optional<TXmlFault> ReadFull(std::string_view File, pugi::xml_document& Document) {
  return orvane::fuzz::ReadInPieces(File, Document, 5);
}

// File is a std::string so that a case can hold NUL bytes and text built at run time. A File that
// begins with a NUL is no document but a mark, which the loop below replaces with a generated one.
struct TCase {
  const char* Name;
  std::string File;
};

// Each case is read twice, by the quick reader from the whole string and by the full reader
// through ReadFull, and the two trees must give the same NodeByNode result. A new case belongs
// here only if the quick reader takes it; the others go into the table of the next test.
TEST(OrvaneXmlPlainTest, PlainDocumentsReadAsTheFullReaderReadsThem) {
  const TCase cases[] = {
      {"the server's own layout",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<globaldb>\n  <articles>\n    <article cip=\"34\">\n"
       "      <cip>34</cip>\n      <designation>Aspirine&#13;\nnouvelle</designation>\n      <vide/>\n"
       "    </article>\n  </articles>\n</globaldb>\n"},
      {"no declaration", "<a>x</a>"},
      {"declaration in every form", "<?xml version='1.10' encoding='UTF-8' standalone='yes' ?><a/>"},
      {"byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"Utf-8\"?><a>\xC3\xA9</a>"},
      {"white space after a start tag is layout", "<a> \t\r\n x <b>\n\n</b><c>  </c><d>&#32; </d></a>"},
      {"blank texts between elements are dropped, others kept whole",
       "<a>\n  <b/>\n  x <c/> \r\n <d/>\t&amp;\t<e/>&#10;</a>"},
      {"a reference begins a text", "<a>&#x9;\n  <b/>&lt;&gt;&amp;&quot;&apos;</a>"},
      {"line ends", "<a t=\"1\r\n2\r3\n4\t5\">x\r\ny\rz\r\r\n<!--c\r\nd--><?p q\rr?><![CDATA[s\r\nt]]></a>"},
      {"character references are kept as they are",
       "<a v=\"&#13;&#10;&#9;&#x20;\">&#13;&#xD;&#x10FFFF;&#1114111;</a>"},
      {"wide characters",
       "<a v=\"\xC2\x80\xC2\x9F\x7F\xEF\xBF\xBD\xF0\x90\x80\x80\">\xE2\x82\xAC\xC5\x93\xEF\xBF\xBD\x7F</a>"},
      {"quotes inside quotes", "<a v='\"' w=\"'\" x=\"&quot;&apos;\">\"'</a>"},
      {"markup characters in texts", "<a>]] > ]&gt; ]]&gt; -- ?&gt;</a>"},
      {"sections", "<a><![CDATA[]]><![CDATA[<&>]]]]><![CDATA[x]]]>\n<![CDATA[ ]]></a>"},
      {"comments and instructions everywhere",
       "<!--a--><?p?>\n<?q  r s ?><a><!-- - --><?xml-s x?>t<!---->u</a>\n<!--z-->\n<?e?>\n"},
      {"an empty document element", "<a/>\n"},
      {"an end tag with white space", "<a><b></b \n\t></a\r\n>"},
      {"names of every ASCII kind", "<_:a.b-c9 _x:y=\"1\" Z.-=\"2\"><_:a.b-c9/></_:a.b-c9>"},
      {"sixteen attributes",
       "<a a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\" g=\"\" h=\"\" i=\"\" j=\"\" k=\"\" l=\"\" m=\"\" n=\"\" "
       "o=\"\" p=\"\"/>"},
      {"deep", std::string(2000, '\0')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string file = c.File;
    // Only the "deep" case begins with a NUL. Its 2000 NULs are thrown away and their number plays
    // no part: the document becomes 1000 nested e elements around the text "t", 3000 + 1 + 4000 =
    // 7001 bytes.
    if (file[0] == '\0') {
      file.clear();
      for (int i = 0; i < 1000; ++i) file += "<e>";
      file += "t";
      for (int i = 0; i < 1000; ++i) file += "</e>";
    }
    pugi::xml_document quick, full;
    // An ASSERT leaves the whole test at the first case the quick reader refuses, as there is then
    // no tree to compare; the trace above names that case.
    ASSERT_TRUE(ReadPlainXmlDocument(file, quick));
    const std::optional<TXmlFault> fault = ReadFull(file, full);
    // The message is built only when the assertion fails, so the fault is looked into only when
    // there is one.
    ASSERT_FALSE(fault) << fault->Description;
    EXPECT_EQ(NodeByNode(quick), NodeByNode(full));
    // Two empty trees would compare equal too, so the quick one must also hold something.
    EXPECT_TRUE(quick.first_child());
  }
}

// For each file the quick reader must return false and leave its document without a child, and the
// full reader must then load it or not as Loads says. The last entry marks the limit on
// attributes: its seventeen, a to q, are left to the full reader, while the sixteen, a to p, of
// the test above are taken.
TEST(OrvaneXmlPlainTest, WhatItDoesNotTakeIsLeftEmpty) {
  // Loads: whether the full reader reads the file.
  struct TRefused {
    // A C string ends at its first NUL, so a file that holds NULs cannot stand in this table; the
    // UTF-16 one is therefore tried after the loop.
    const char* File;
    bool Loads;
  };
  const TRefused cases[] = {
      // Malformed.
      {"", false},
      {"  ", false},
      {"<a>", false},
      {"<a></b>", false},
      {"<a></ab>", false},
      {"<ab></a>", false},
      {"<a/><b/>", false},
      {"<a/>x", false},
      {"x<a/>", false},
      {"<a x=\"1\" x=\"2\"/>", false},
      {"<a x=\"1\"y=\"2\"/>", false},
      {"<a x=\"<\"/>", false},
      {"<a x=1/>", false},
      {"<a x=\"1/>", false},
      {"<a>]]></a>", false},
      {"<a><!-- a -- b --></a>", false},
      {"<a><!-- a ---></a>", false},
      {"<a>&nbsp;</a>", false},
      {"<a>&amp</a>", false},
      {"<a>&#0;</a>", false},
      {"<a>&#xFFFE;</a>", false},
      {"<a>&#x110000;</a>", false},
      {"<a>&#99999999999999999999;</a>", false},
      {"<a>&#;</a>", false},
      {"<a>&#X41;</a>", false},
      {"<a>\x01</a>", false},
      {"<a>\xC0\x80</a>", false},
      {"<a>\xED\xA0\x80</a>", false},
      {"<a>\xEF\xBF\xBE</a>", false},
      {"<a>\xC3</a>", false},
      {"<a v=\"\x1F\"/>", false},
      {"<a><?xml version=\"1.0\"?></a>", false},
      {"<a><?XmL?></a>", false},
      {" <?xml version=\"1.0\"?><a/>", false},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", false},
      {"<?xml version=\"1.0\"encoding=\"utf-8\"?><a/>", false},
      {"<?xml version=\"2.0\"?><a/>", false},
      {"<?xml encoding=\"utf-8\"?><a/>", false},
      {"<a><![CDATA[x]></a>", false},
      {"<a><!DOCTYPE a></a>", false},
      {"<a b=\"\"></a><!DOCTYPE a>", false},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", false},
      // Well-formed, left to the full reader.
      {"<!DOCTYPE a><a/>", true},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", true},
      {"<\xC3\xA9/>", true},
      {"<a \xC3\xA9=\"1\"/>", true},
      {"<a\xC3\xA9/>", true},
      {"<a a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\" g=\"\" h=\"\" i=\"\" j=\"\" k=\"\" l=\"\" m=\"\" n=\"\" "
       "o=\"\" p=\"\" q=\"\"/>",
       true},
  };
  for (const TRefused& c : cases) {
    SCOPED_TRACE(c.File);
    pugi::xml_document quick, full;
    // EXPECT, not ASSERT: a wrong answer for one file does not keep the later ones from being
    // tried.
    EXPECT_FALSE(ReadPlainXmlDocument(c.File, quick));
    EXPECT_FALSE(quick.first_child());
    // ReadFull returns a fault when the file does not load, so no fault means loaded.
    EXPECT_EQ(!ReadFull(c.File, full), c.Loads);
  }
  // UTF-16 is not UTF-8.
  using namespace std::string_view_literals;
  pugi::xml_document quick;
  // The sv suffix keeps all ten bytes, the mark and four characters of two bytes each; as a plain
  // C string the text would end after "<", at its third byte.
  EXPECT_FALSE(ReadPlainXmlDocument("\xFF\xFE<\0a\0/\0>\0"sv, quick));
}

// A document of about Count articles in the server's layout, with Tail
// before its last end tag.
std::string Articles(int Count, const std::string& Tail = "") {
  std::string file = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<globaldb>\n  <articles>\n";
  // An article takes 90 bytes and its number twice, so at least 92; the tests below count on this
  // for their sizes. Each one holds a reference and a character of two bytes, so that the ends of
  // pieces can fall inside them.
  for (int i = 0; i < Count; ++i)
    file += "    <article cip=\"" + std::to_string(i) + "\">\n      <designation>Article " +
            std::to_string(i) + " &amp; caf\xC3\xA9</designation>\n    </article>\n";
  // Tail comes after the articles but still inside the document element, so a refusal it causes
  // comes only once all the articles have been read.
  return file + "  </articles>\n" + Tail + "</globaldb>\n";
}

// A source that gives File in pieces of 1 to 13 bytes.
TXmlSource InPieces(const std::string& File, size_t& At) {
  // The source keeps references to File and At, so both must outlive it, and At must be 0 to read
  // from the start.
  return [&File, &At](char* Buffer, size_t Capacity) {
    // The size depends on the position: from At = 0 the pieces are 1, 2, 4, 8, 3, 6 and 12 bytes
    // long. At the file's end File.size() - At is 0, and the 0 returned tells the reader that
    // nothing is left.
    const size_t n = std::min({Capacity, File.size() - At, 1 + At % 13});
    std::memcpy(Buffer, File.data() + At, n);
    At += n;
    return n;
  };
}

TEST(OrvaneXmlPlainTest, AFileFromASourceReadsAsTheWholeFileDoes) {
  // Pieces of markup longer than the reader's window, and line ends and
  // references that fall across where it is filled again.
  std::string longText, longValue;
  // Each turn adds 13 bytes and the number's digits, 2168890 bytes in all, just over the 2 MiB
  // asserted below. The text holds no "--", "]]>" or "?>", so it can also stand in the comment,
  // the section and the instruction.
  for (int i = 0; i < 120000; ++i) longText += "ligne " + std::to_string(i) + "\r\n&amp;";
  for (int i = 0; i < 30000; ++i) longValue += "v\r\n" + std::to_string(i) + "&#9;";
  std::string many = Articles(40000);
  many.insert(many.find("  </articles>"), "<t>" + longText + "</t><u v=\"" + longValue + "\"/><!--" +
                                              longText + "--><![CDATA[" + longText + "]]><?p " + longText +
                                              "?>\n");
  ASSERT_GT(longText.size(), size_t{2} << 20);
  // The long pieces among many articles, a long text alone, and a file of two articles that is
  // short as a whole.
  for (const std::string& file : {many, "<a>" + longText + "</a>", Articles(2)}) {
    pugi::xml_document whole, pieces;
    ASSERT_TRUE(ReadPlainXmlDocument(file, whole));
    size_t at = 0;
    ASSERT_TRUE(ReadPlainXmlDocument(InPieces(file, at), pieces));
    EXPECT_EQ(NodeByNode(pieces), NodeByNode(whole));
  }
  // Refusals a window away from the start.
  for (const std::string& file : {Articles(40000, "<b>&bad;</b>"), Articles(40000, "<caf\xC3\xA9/>"),
                                  Articles(40000).substr(0, 3000000), many + "<extra/>"}) {
    // In turn: an undefined entity, an element name outside ASCII, a file cut short inside its
    // articles (40000 of them take over 3680000 bytes) and a second document element. Though
    // thousands of good articles come first, the document must end up empty.
    pugi::xml_document pieces;
    size_t at = 0;
    EXPECT_FALSE(ReadPlainXmlDocument(InPieces(file, at), pieces));
    EXPECT_FALSE(pieces.first_child());
  }
}

// The store reads a file through the quick reader's window: a file that
// reader refuses late is read again from its start.
TEST(OrvaneXmlPlainTest, AFileRefusedLateIsReadAgainFromItsStart) {
  // A name of this process's own: two runs of the suite at once (two build
  // folders) must not write each other's file.
  const std::string path = testing::TempDir() + "orvane_plain_late." + std::to_string(::getpid()) + ".xml";
  struct TCase {
    const char* Name;
    std::string File;
    const char* Fault;  // nullptr: loads
  } cases[] = {
      {"a wide name character at the end", Articles(120000, "  <caf\xC3\xA9/>\n"), nullptr},
      {"a fault at the end", Articles(120000, "  <b>&bad;</b>\n"), "undefined entity"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // 120000 articles of at least 92 bytes make over 11000000 bytes, so the refusal at the end
    // comes far into the file.
    ASSERT_GT(c.File.size(), size_t{8} << 20);
    {
      // The inner block closes the stream, and so writes out what it still buffers, before the
      // store opens the file. Binary mode keeps the bytes the same as those ReadFull gets from
      // memory.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.File;
    }
    TOrvaneStore store;
    pugi::xml_document full;
    const std::optional<TXmlFault> fault = ReadFull(c.File, full);
    if (!c.Fault) {
      ASSERT_FALSE(fault);
      store.LoadFromFile(path);
      EXPECT_EQ(NodeByNode(store.MainDB()), NodeByNode(full));
    } else {
      ASSERT_TRUE(fault);
      try {
        store.LoadFromFile(path);
        ADD_FAILURE() << "loaded";
      } catch (const EXmlError& e) {
        // The line and column come from the full reader's own run over the same bytes, so a second
        // reading that did not count from the file's start would show here.
        const std::string expected = "In '" + path + "' (line " + std::to_string(fault->Line) + ", column " +
                                     std::to_string(fault->Column) + "): " + fault->Description;
        EXPECT_EQ(e.what(), expected);
        // The expected message is taken from ReadFull; this also pins which fault it is.
        EXPECT_NE(std::string(e.what()).find(c.Fault), std::string::npos);
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
