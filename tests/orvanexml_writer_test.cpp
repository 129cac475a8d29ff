// The writer of the document file: the exact bytes of a document that holds
// every kind of node, every character the writer escapes, text beside
// elements, empty texts, CDATA sections that cannot stay sections, wide
// characters and a chain deeper than the indentation cap.
#include "core/orvanexml_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/orvanexml_reader.h"

namespace orvane {
namespace {

// The document of the test and the bytes the writer gives of it.
struct TWritten {
  pugi::xml_document Document;
  std::string Expected;
};

void Build(TWritten& W) {
  pugi::xml_document& doc = W.Document;
  doc.append_child(pugi::node_comment).set_value(" before ");
  doc.append_child(pugi::node_pi).set_name("p0");
  pugi::xml_node base = doc.append_child("base");
  base.append_attribute("a").set_value("q\"'<>&\t\n\r end");
  base.append_attribute("b").set_value("");
  base.append_child("t").append_child(pugi::node_pcdata).set_value("x<y>&z\r\n\"'\t]]>");
  base.append_child("blank").append_child(pugi::node_pcdata).set_value(" \t\n");
  base.append_child("lead").append_child(pugi::node_pcdata).set_value("\nx");
  pugi::xml_node cd = base.append_child("cd");
  cd.append_child(pugi::node_cdata).set_value("<&>");
  cd.append_child(pugi::node_cdata).set_value("a\rb");
  cd.append_child(pugi::node_cdata).set_value("c]]>d");
  pugi::xml_node mixed = base.append_child("mixed");
  mixed.append_child(pugi::node_pcdata).set_value("1");
  mixed.append_child("in").append_child("deep");
  mixed.append_child(pugi::node_pcdata).set_value("");
  mixed.append_child(pugi::node_comment).set_value("c");
  mixed.append_child(pugi::node_pcdata).set_value("2");
  base.append_child("empty").append_child(pugi::node_pcdata).set_value("");
  pugi::xml_node pi = base.append_child(pugi::node_pi);
  pi.set_name("pi");
  pi.set_value("data ?");
  base.append_child("caf\xC3\xA9").append_child(pugi::node_pcdata).set_value("\xE2\x82\xAC\xF0\x9F\x98\x80");
  constexpr size_t kChain = CONST_XML_INDENT_MAX_LEVELS + 2;
  pugi::xml_node chain = base;
  for (size_t i = 0; i < kChain; ++i) chain = chain.append_child("c");
  chain.append_child(pugi::node_pcdata).set_value("v");
  doc.append_child(pugi::node_comment).set_value("after");

  W.Expected =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!-- before -->\n"
      "<?p0?>\n"
      "<base a=\"q&quot;'&lt;&gt;&amp;&#9;&#10;&#13; end\" b=\"\">\n"
      "  <t>x&lt;y&gt;&amp;z&#13;\n\"'\t]]&gt;</t>\n"
      "  <blank>&#32;\t\n</blank>\n"
      "  <lead>&#10;x</lead>\n"
      "  <cd><![CDATA[<&>]]>a&#13;bc]]&gt;d</cd>\n"
      "  <mixed>1<in>\n"
      "      <deep/>\n"
      "    </in><!--c-->2</mixed>\n"
      "  <empty/>\n"
      "  <?pi data ?"
      "?>\n"
      "  <caf\xC3\xA9>\xE2\x82\xAC\xF0\x9F\x98\x80</caf\xC3\xA9>\n";
  const auto indent = [](size_t Depth) {
    return std::string(2 * std::min(Depth, CONST_XML_INDENT_MAX_LEVELS), ' ');
  };
  for (size_t depth = 1; depth < kChain; ++depth) W.Expected += indent(depth) + "<c>\n";
  W.Expected += indent(kChain) + "<c>v</c>\n";
  for (size_t depth = kChain - 1; depth >= 1; --depth) W.Expected += indent(depth) + "</c>\n";
  W.Expected +=
      "</base>\n"
      "<!--after-->\n";
}

TEST(OrvaneXmlWriterTest, EveryKindOfNodeIsWrittenToTheByte) {
  TWritten w;
  Build(w);
  std::string text;
  WriteXmlDocument(w.Document, [&](std::string_view s) { text.append(s); });
  EXPECT_EQ(text, w.Expected);
}

// What the writer gives reads back as a document that the writer writes to
// the same bytes.
TEST(OrvaneXmlWriterTest, WhatItWritesReadsBackToTheSameBytes) {
  TWritten w;
  Build(w);
  pugi::xml_document back;
  const std::optional<TXmlFault> fault = ReadXmlDocument(w.Expected, back);
  ASSERT_FALSE(fault.has_value()) << fault->Line << ":" << fault->Column << " " << fault->Description;
  std::string again;
  WriteXmlDocument(back, [&](std::string_view s) { again.append(s); });
  EXPECT_EQ(again, w.Expected);
}

}  // namespace
}  // namespace orvane
