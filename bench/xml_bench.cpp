// The XML document layer beside pugixml on the same generated configuration
// document: parse alone, and parse plus a full walk that reads every
// attribute and every element's text into strings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <pugixml.hpp>
#include <string>

#include "config/xml_document.h"

namespace {

using Kestrane::Config::XmlDocument;

// A check-item configuration of about `bytes` characters: groups of
// entries, data values, items with detect, installer and uninstaller
// children, the program's own record; some references and CDATA.
std::string MakeConfig(size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<checkitems version=\"3.0.1\" base=\"http://download.bank.example/download/\">\n";
  static const char* kTypes[] = {"registry", "clsid", "file", "host",
                                 "dns",      "trust", "url",  "service"};
  for (unsigned n = 0; s.size() < bytes; ++n) {
    const std::string i = std::to_string(n);
    s += "  <config type=\"" + std::string(kTypes[n % 8]) + "\">\n";
    for (int e = 0; e < 8; ++e) {
      s += "    <entry root=\"HKLM\" name=\"Value" + i + "_" + std::to_string(e) +
           "\" type=\"REG_DWORD\" data=\"1\" bit=\"64\">SOFTWARE\\Kestrane\\Bank&amp;Co\\Key" + i +
           "</entry>\n";
    }
    s += "  </config>\n";
    s += "  <data name=\"time_svr" + i + "\">ntp" + i + ".bank.example</data>\n";
    s += "  <item name=\"Security control " + i +
         "\" cls=\"key\" type=\"TN_1\" keyid=\"0x1234|5678\" "
         "version=\"1.0." +
         i + "\">\n";
    s += "    <detect dtype=\"file\" version=\"1.0." + i +
         "\" md5=\"0123456789abcdef0123456789abcdef\">%ProgramFiles%\\Bank\\ctl" + i +
         ".dll</detect>\n";
    s += "    <detect dtype=\"clsid\">{DC389011-93B1-4A9F-A3F9-F437986FDC" + i + "}</detect>\n";
    s += "    <installer md5=\"0123456789abcdef0123456789abcdef\" command=\"/S\" condition=\"\">"
         "<![CDATA[pkg/setup.exe?v=" +
         i + "&lang=zh-CN]]></installer>\n";
    s += "    <uninstaller type=\"regid\">{BankControl" + i + "}</uninstaller>\n";
    s += "  </item>\n";
  }
  s += "  <appinfo imperative=\"false\" "
       "version=\"1.0.0.1\"><installer>tavrel.exe</installer></appinfo>\n";
  s += "</checkitems>\n";
  return s;
}

const std::string& Config(size_t megabytes) {
  static std::map<size_t, std::string> texts;
  auto& t = texts[megabytes];
  if (t.empty()) t = MakeConfig(megabytes << 20);
  return t;
}

// Every element visited once, depth first, with all its reads.
size_t WalkOurs(XmlDocument& doc) {
  size_t chars = 0;
  std::string name, value;
  for (;;) {
    if (!doc.FindElement()) {
      if (!doc.LeaveElement()) break;
      continue;
    }
    for (size_t i = 0; doc.AttributeAt(i, &name, &value); ++i) chars += name.size() + value.size();
    chars += doc.ElementText().size();
    doc.EnterElement();
  }
  return chars;
}

size_t WalkPugi(const pugi::xml_document& doc) {
  size_t chars = 0;
  std::string name, value;
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      for (pugi::xml_attribute a : node.attributes()) {
        name = a.name();
        value = a.value();
        chars += name.size() + value.size();
      }
      chars += std::string(node.text().get()).size();
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return chars;
}

void BM_XmlDocument_Parse(benchmark::State& state) {
  const std::string& text = Config(state.range(0));
  for (auto _ : state) {
    XmlDocument doc;
    if (!doc.SetText(text)) state.SkipWithError("not well formed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

void BM_Pugixml_Parse(benchmark::State& state) {
  const std::string& text = Config(state.range(0));
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) state.SkipWithError("not well formed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

void BM_XmlDocument_ParseAndWalk(benchmark::State& state) {
  const std::string& text = Config(state.range(0));
  size_t chars = 0;
  for (auto _ : state) {
    XmlDocument doc(text);
    chars = WalkOurs(doc);
    benchmark::DoNotOptimize(chars);
  }
  state.counters["chars_read"] = double(chars);
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

void BM_Pugixml_ParseAndWalk(benchmark::State& state) {
  const std::string& text = Config(state.range(0));
  size_t chars = 0;
  for (auto _ : state) {
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    chars = WalkPugi(doc);
    benchmark::DoNotOptimize(chars);
  }
  state.counters["chars_read"] = double(chars);
  state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}

BENCHMARK(BM_XmlDocument_Parse)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml_Parse)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmlDocument_ParseAndWalk)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pugixml_ParseAndWalk)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

// Large blocks stay in the heap between iterations, so that neither parser
// pays for fresh zeroed pages on every run (glibc would otherwise map and
// unmap them, and which side that hits depends on its adaptive threshold).
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
