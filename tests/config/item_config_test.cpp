// The item configuration: how a document is walked into the model, the
// model's lookups, and documents that must not load.
#include "config/item_config.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace Kestrane::Assistant {
namespace {

using Platform::W;

// Copies the map's pairs in iteration order, so comparisons also check the order the map keeps.
std::vector<std::pair<std::string, std::string>> Pairs(const AttributeMap& map) {
  return {map.begin(), map.end()};
}
using PairList = std::vector<std::pair<std::string, std::string>>;

// Parses text into a fresh ItemConfig and records a failure when the outcome differs from
// expectOk; the config is returned either way.
ItemConfig Parse(std::string_view text, bool expectOk = true) {
  ItemConfig config;
  EXPECT_EQ(ParseItemConfig(text, &config), expectOk) << text.substr(0, 200);
  return config;
}

TEST(AttributeMapTest, FoldsNamesDropsEmptyValuesAndKeepsTheLastValue) {
  AttributeMap map;
  // ASCII letters in names are folded to lower case. A later non-empty value for the same folded
  // name replaces the earlier one, and an empty value is never stored.
  map.Set("Name", "first");
  map.Set("NAME", "second");
  map.Set("Zeta", "z");
  map.Set("_under", "u");
  map.Set("Über", "non-ascii letters keep their case");
  map.Set("empty", "");
  map.Set("keep", "k");
  map.Set("KEEP", "");  // an empty later value does not remove the earlier one
  // Byte order: "_" (0x5F) after upper-case but before lower-case letters,
  // UTF-8 lead bytes after everything ASCII.
  EXPECT_EQ(Pairs(map), (PairList{{"_under", "u"},
                                  {"keep", "k"},
                                  {"name", "second"},
                                  {"zeta", "z"},
                                  {"\xC3\x9C"
                                   "ber",
                                   "non-ascii letters keep their case"}}));
  // Get does not fold: only the stored lower-case name finds the value. A missing or dropped name
  // gives an empty string.
  EXPECT_EQ(map.Get("name"), "second");
  EXPECT_EQ(map.Get("Name"), "") << "lookups are exact";
  EXPECT_EQ(map.Get("missing"), "");
  EXPECT_EQ(map.Get("empty"), "");
}

// One document that touches every rule of the walk.
constexpr char kWalk[] = R"(<?xml version="1.0"?>
<checkitems Version="3" Empty="" version="4" base="http://cdn.example/a/b/">
  <item name="before data">never loaded</item>
  <config type="registry">
    <entry Name="A" value="1">HKCU\One</entry>
    <entry>HKCU\Two</entry>
  </config>
  <config type="Registry"><entry>capital R</entry></config>
  <config><entry>no type</entry></config>
  <appinfo version="1.0" imperative="TRUE">
    <uninstaller type="cmd">ignored</uninstaller>
    <installer>pkg/one.exe</installer>
    <detect dtype="file">first detect</detect>
  </appinfo>
  <data name="time_svr1">ntp.one</data>
  <data name="Time_Svr1">case kept</data>
  <data name="empty"></data>
  <other name="ignored"/>
  <data name="time_svr1">ntp.two</data>
  <item Name="Add-on" cls="addon" blank="">
    <installer md5="AB">pkg/addon.exe</installer>
    <detect dtype="clsid">{1}</detect>
    <uninstaller type="regid">AddOn</uninstaller>
    <detect dtype="clsid" bit="64">{2}</detect>
    <installer>pkg/addon2.exe</installer>
  </item>
  <item name="bare"/>
  <config type="registry"><entry>HKCU\Three</entry></config>
  <appinfo size="9"><detect>second detect</detect></appinfo>
</checkitems>)";

TEST(ParseItemConfigTest, WalksTheDocumentAsTheLoaderSearchesIt) {
  // Parse expects success; the checks below follow the document's rules in order.
  ItemConfig c = Parse(kWalk);

  // "Version" and "version" fold to one name and the later "4" wins; "Empty" is dropped for its
  // empty value.
  EXPECT_EQ(Pairs(c.documentAttributes),
            (PairList{{"base", "http://cdn.example/a/b/"}, {"version", "4"}}));

  // Same type text: one group, entries in document order, also from a config
  // after the items; other spellings and a missing type are groups of their own.
  ASSERT_EQ(c.groups.size(), 3u);
  EXPECT_EQ(c.groups[0].type, "registry");
  ASSERT_EQ(c.groups[0].entries.size(), 3u);
  EXPECT_EQ(c.groups[0].entries[0].text, "HKCU\\One");
  EXPECT_EQ(Pairs(c.groups[0].entries[0].attributes), (PairList{{"name", "A"}, {"value", "1"}}));
  EXPECT_EQ(c.groups[0].entries[2].text, "HKCU\\Three");
  EXPECT_EQ(c.groups[1].type, "Registry");
  EXPECT_EQ(c.groups[2].type, "");
  EXPECT_EQ(c.FindGroup("registry"), &c.groups[0]);
  EXPECT_EQ(c.FindGroup("REGISTRY"), nullptr);

  // Data names keep their case, so time_svr1 and Time_Svr1 are separate keys. The second time_svr1
  // replaces ntp.one, and an empty data value is kept, unlike an empty attribute.
  EXPECT_EQ(c.data, (std::map<std::string, std::string>{
                        {"Time_Svr1", "case kept"}, {"empty", ""}, {"time_svr1", "ntp.two"}}));

  // The item before the first data element is not found; the search goes on
  // after the last data element.
  ASSERT_EQ(c.items.size(), 2u);
  // Only Add-on and bare remain. Detects, installers and uninstallers each get their own list in
  // document order, whatever their interleaving.
  const ConfigItem& addon = c.items[0];
  EXPECT_EQ(Pairs(addon.attributes), (PairList{{"cls", "addon"}, {"name", "Add-on"}}));
  ASSERT_EQ(addon.detects.size(), 2u);
  EXPECT_EQ(addon.detects[0].text, "{1}");
  EXPECT_EQ(addon.detects[1].attributes.Get("bit"), "64");
  ASSERT_EQ(addon.installers.size(), 2u);
  EXPECT_EQ(addon.installers[0].text, "pkg/addon.exe");
  // A freshly parsed installer starts with lastResult 0.
  EXPECT_EQ(addon.installers[0].lastResult, 0);
  EXPECT_EQ(addon.installers[1].text, "pkg/addon2.exe");
  ASSERT_EQ(addon.uninstallers.size(), 1u);
  EXPECT_EQ(addon.uninstallers[0].attributes.Get("type"), "regid");
  EXPECT_TRUE(c.items[1].detects.empty());
  // GetItem takes an item index and gives nullptr past the end.
  EXPECT_EQ(c.GetItem(1), &c.items[1]);
  EXPECT_EQ(c.GetItem(2), nullptr);

  // Every appinfo adds to the one record; its uninstallers are ignored.
  EXPECT_EQ(Pairs(c.appInfo.attributes),
            (PairList{{"imperative", "TRUE"}, {"size", "9"}, {"version", "1.0"}}));
  // Detects of both appinfo elements are kept, the second one's after the first's.
  ASSERT_EQ(c.appInfo.detects.size(), 2u);
  EXPECT_EQ(c.appInfo.detects[1].text, "second detect");
  EXPECT_EQ(c.appInfo.installers.size(), 1u);
  EXPECT_TRUE(c.appInfo.uninstallers.empty());
  EXPECT_TRUE(c.IsLoaded());
}

TEST(ParseItemConfigTest, DecodesReferencesInTextsAndValues) {
  // CDATA text is kept as written, while entity and numeric references in attributes and element
  // text are decoded to UTF-8. A single-quoted attribute may hold double quotes.
  ItemConfig c = Parse(
      "<checkitems><data name=\"cd\"><![CDATA[<raw & kept>]]></data>"
      "<item name=\"a&amp;b &#x4E2D;&#25991; &lt;&quot;&gt;\" cmd='\"%1\" /S'>"
      "<installer>x?a=1&amp;b=2</installer></item></checkitems>");
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].attributes.Get("name"), "a&b \xE4\xB8\xAD\xE6\x96\x87 <\">");
  EXPECT_EQ(c.items[0].attributes.Get("cmd"), "\"%1\" /S");
  EXPECT_EQ(c.items[0].installers[0].text, "x?a=1&b=2");
  EXPECT_EQ(c.data.at("cd"), "<raw & kept>");
}

TEST(ParseItemConfigTest, RefusesTextsThatAreNoConfiguration) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blanks only", " \r\n\t "},
      {"not XML", "HTTP/1.1 200 OK\r\n\r\nhello"},
      {"HTML error page", "<html><body><h1>404 Not Found</h1></body></html>"},
      {"other root", "<checkitem><data name=\"a\">b</data></checkitem>"},
      {"root in other case", "<CheckItems/>"},
      {"unclosed root", "<checkitems><config type=\"host\"><entry>a</entry></config>"},
      {"mismatched end tag", "<checkitems><item name=\"a\"></detect></checkitems>"},
      {"unterminated attribute", "<checkitems a=\"1><item/></checkitems>"},
      {"binary", std::string("\x00\x01\xFF\xFE\x7F\x00", 6)},
      {"UTF-16 bytes as they came", std::string("\xFF\xFE<\0c\0/\0>\0", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ItemConfig config;
    EXPECT_FALSE(ParseItemConfig(c.text, &config));
    EXPECT_FALSE(config.IsLoaded());
  }
}

TEST(ParseItemConfigTest, AnEmptyRootLoadsNothing) {
  // An empty root, an unknown element, or a config with no entries yields no items and no document
  // attributes.
  for (const char* text : {"<checkitems/>", "<?xml version=\"1.0\"?>\n<checkitems>\n</checkitems>",
                           "<checkitems><unknown a=\"b\"/></checkitems>",
                           "<checkitems empty=\"\"><config type=\"x\"/></checkitems>"}) {
    SCOPED_TRACE(text);
    ItemConfig c = Parse(text);
    EXPECT_TRUE(c.items.empty());
    EXPECT_TRUE(c.documentAttributes.empty());
  }
  EXPECT_FALSE(Parse("<checkitems/>").IsLoaded());
  // A config group without entries is something: it is a check category.
  EXPECT_TRUE(Parse("<checkitems><config type=\"cfca\"/></checkitems>").IsLoaded());
}

TEST(ParseItemConfigTest, ValuesKeepTheirBytesEvenWhenTheyAreNoUtf8) {
  // The page gets them with replacement characters; the model keeps what
  // the document holds, so digests and paths are compared as sent.
  ItemConfig c = Parse(
      "<checkitems><item name=\"a\xFF\xC3(b\xE4\xB8\" v=\"\xED\xA0\x80\">"
      "<detect>\xC0\xAF</detect></item></checkitems>");
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0].attributes.Get("name"), "a\xFF\xC3(b\xE4\xB8");
  EXPECT_EQ(c.items[0].attributes.Get("v"), "\xED\xA0\x80");
  EXPECT_EQ(c.items[0].detects[0].text, "\xC0\xAF");
}

TEST(ParseItemConfigTest, DuplicatedAttributesInOtherCasesKeepTheLastValue) {
  ItemConfig c = Parse(
      "<checkitems><item name=\"a\" NAME=\"b\" Name=\"\" cls=\"key\" CLS=\"addon\">"
      "<detect dtype=\"file\" DType=\"clsid\">x</detect></item></checkitems>");
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(Pairs(c.items[0].attributes), (PairList{{"cls", "addon"}, {"name", "b"}}));
  EXPECT_EQ(c.items[0].detects[0].attributes.Get("dtype"), "clsid");
}

TEST(ParseItemConfigTest, EveryOneOfTheEightPartsCountsAsLoaded) {
  // Each document fills one part. The eighth part, the appinfo uninstaller list, is filled by hand
  // below.
  const char* parts[] = {
      "<checkitems a=\"1\"/>",
      "<checkitems><data name=\"n\"></data></checkitems>",
      "<checkitems><config type=\"host\"/></checkitems>",
      "<checkitems><item/></checkitems>",
      "<checkitems><appinfo v=\"1\"/></checkitems>",
      "<checkitems><appinfo><detect/></appinfo></checkitems>",
      "<checkitems><appinfo><installer/></appinfo></checkitems>",
  };
  for (const char* text : parts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Parse(text).IsLoaded());
  }
  // The appinfo uninstaller list is never filled by a document; the model
  // still counts it.
  ItemConfig c;
  c.appInfo.uninstallers.emplace_back();
  EXPECT_TRUE(c.IsLoaded());
  // Clear empties every part, uninstallers included, so IsLoaded turns false again.
  c.Clear();
  EXPECT_FALSE(c.IsLoaded());
}

TEST(ItemConfigTest, ResolvesRelativeValuesAgainstTheBase) {
  ItemConfig c;
  // The base is prepended to relative values. A leading slash gives a double slash, and "a:/b" is
  // still prefixed, while values with "://" are left alone. An empty value stays empty, and with
  // no base a value comes back unchanged.
  c.documentAttributes.Set("base", "http://h/b/");
  struct Case {
    const char* value;
    const char* resolved;
  } cases[] = {
      {"pkg/setup.exe", "http://h/b/pkg/setup.exe"},
      {"/pkg/setup.exe", "http://h/b//pkg/setup.exe"},
      {"https://other/x.exe", "https://other/x.exe"},
      {"ftp://other/x", "ftp://other/x"},
      {"", ""},
      {"a:/b", "http://h/b/a:/b"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.ResolveUrl(k.value), k.resolved) << k.value;
  c.documentAttributes.clear();
  EXPECT_EQ(c.ResolveUrl("pkg/setup.exe"), "pkg/setup.exe");
}

TEST(ItemConfigTest, KeyIdListsReadHexTokensBetweenBarsAndCommas) {
  struct Case {
    const char16_t* list;
    std::vector<uint32_t> ids;
  } cases[] = {
      {u"0x1234|5678,abcd", {0x1234, 0x5678, 0xABCD}},
      {u"2F1A0305", {0x2F1A0305}},
      {u"||,,", {}},
      {u"", {}},
      {u",1,,2|", {1, 2}},
      {u"0X1f", {0x1F}},
      {u"12zz|zz12", {0x12}},   // up to the first other character; no digit, no id
      {u"garbage|x1|0x", {0}},  // "0x" is the number 0
      {u"0xg", {0}},            // "0" is a digit; the x then ends the number
      {u" 7 | +8|-1", {7, 8, 0xFFFFFFFF}},
      {u"123456789|FFFFFFFF", {0xFFFFFFFF, 0xFFFFFFFF}},  // too large saturates
      {u"\u4E2D|9", {9}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(ParseKeyIdList(k.list), k.ids) << Platform::WideToUtf8(k.list);
}

class LoadItemConfigTest : public ::testing::Test {
 protected:
  // Each test makes its own machine current so drive paths resolve on it. The destructor publishes
  // nullptr so no configuration outlives the test.
  LoadItemConfigTest() { machine_.MakeCurrent(); }
  ~LoadItemConfigTest() override { PublishItemConfig(nullptr); }

  // Writes bytes to a path on the machine's drive and returns the host path of that file.
  std::string WriteDriveFile(Platform::WStringView path, std::string_view bytes) {
    EXPECT_EQ(machine_.platform().files().WriteFile(path, bytes), 0);
    return machine_.HostPath(path);
  }

  Testing::TestMachine machine_;
};

TEST_F(LoadItemConfigTest, ReadsFilesOnTheDriveAndOnTheHost) {
  ASSERT_EQ(machine_.platform().files().CreateDirectory(u"C:\\Config"), 0);
  WriteDriveFile(u"C:\\Config\\items.xml", kWalk);
  ItemConfig c;
  c.data["stale"] = "from before";
  // The path differs in case from the written file, so this load must find the file regardless of
  // case.
  EXPECT_EQ(LoadItemConfig(u"C:\\config\\ITEMS.xml", &c), 0);
  EXPECT_EQ(c.items.size(), 2u);
  EXPECT_FALSE(c.data.count("stale")) << "a load starts empty";
  // A file has no base of its own: only the document's attribute gives one.
  EXPECT_EQ(c.documentAttributes.Get("base"), "http://cdn.example/a/b/");

  Testing::TempDir host;
  std::string hostFile = host.path() + "/items.xml";
  FILE* f = fopen(hostFile.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("<checkitems><item name=\"x\"/></checkitems>", f);
  fclose(f);
  // The second load reuses c; its document names no base, so the earlier base is gone.
  EXPECT_EQ(LoadItemConfig(W(hostFile), &c), 0);
  EXPECT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.documentAttributes.Get("base"), "");
}

TEST_F(LoadItemConfigTest, FailuresAreNegativeAndLeaveTheConfigurationEmpty) {
  WriteDriveFile(u"C:\\bad.xml", "<checkitems><item name=\"x\">");
  WriteDriveFile(u"C:\\good.xml", "<checkitems><item name=\"x\"/></checkitems>");
  // Each case first reloads the good file, so every failure must empty a loaded configuration
  // instead of finding it already empty.
  ASSERT_EQ(LoadItemConfig(u"C:\\good.xml"), 0);
  ASSERT_TRUE(IsConfigLoaded());

  struct Case {
    const char16_t* source;
    int32_t result;
  } cases[] = {
      {u"C:\\bad.xml", E_FAIL_HRESULT},
      {u"C:\\missing.xml", HResultFromWin32(Platform::ERROR_FILE_NOT_FOUND)},
      {u"C:\\no\\such\\folder\\a.xml", HResultFromWin32(Platform::ERROR_PATH_NOT_FOUND)},
      {u"", HResultFromWin32(Platform::ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Platform::WideToUtf8(k.source));
    ASSERT_EQ(LoadItemConfig(u"C:\\good.xml"), 0);
    int32_t rc = LoadItemConfig(k.source);
    EXPECT_LT(rc, 0);
    // The empty source is only checked to be negative; its exact code is not pinned.
    if (k.source[0]) EXPECT_EQ(rc, k.result);
    EXPECT_FALSE(IsConfigLoaded());
    EXPECT_EQ(ItemCount(), 0u);
  }
}

TEST_F(LoadItemConfigTest, LargeDocumentsLoadWhole) {
  // 100,000 items, each with a detect entry.
  std::string text = "<checkitems><data name=\"time_svr1\">t</data>";
  for (int i = 0; i < 100000; ++i)
    text += "<item name=\"i" + std::to_string(i) + "\"><detect dtype=\"file\">f</detect></item>";
  text += "</checkitems>";
  WriteDriveFile(u"C:\\many.xml", text);
  ASSERT_EQ(LoadItemConfig(u"C:\\many.xml"), 0);
  ASSERT_EQ(ItemCount(), 100000u);
  EXPECT_EQ(GetItem(99999)->attributes.Get("name"), "i99999");
  EXPECT_FALSE(GetItem(100000).has_value());

  // 50 MB: one data value of that size.
  std::string big = "<checkitems><data name=\"blob\">";
  // 50u << 20 is 52428800 bytes, 50 MiB, held in a single data value.
  big.append(50u << 20, 'x');
  big += "</data><item name=\"after\"/></checkitems>";
  WriteDriveFile(u"C:\\big.xml", big);
  ASSERT_EQ(LoadItemConfig(u"C:\\big.xml"), 0);
  EXPECT_EQ(GetConfigData("blob").size(), 50u << 20);
  EXPECT_EQ(ItemCount(), 1u);
}

TEST_F(LoadItemConfigTest, ProcessWideLookupsAnswerFromThePublishedConfiguration) {
  WriteDriveFile(u"C:\\c.xml", kWalk);
  ASSERT_EQ(LoadItemConfig(u"C:\\c.xml"), 0);
  // held is a snapshot of the published configuration that stays readable after a later load
  // replaces what is published.
  auto held = CurrentItemConfig();
  EXPECT_EQ(GetConfigData("time_svr1"), "ntp.two");
  EXPECT_EQ(GetConfigData("missing"), "");
  EXPECT_EQ(FindGroup("registry")->entries.size(), 3u);
  EXPECT_FALSE(FindGroup("dns").has_value());
  EXPECT_EQ(GetAppInfo().attributes.Get("imperative"), "TRUE");
  EXPECT_EQ(ResolveConfigUrl("pkg/x.exe"), "http://cdn.example/a/b/pkg/x.exe");
  EXPECT_EQ(GetAttribute(GetItem(0)->detects[1], "bit"), "64");

  // A later load replaces the configuration; a reader's snapshot stays whole.
  ASSERT_LT(LoadItemConfig(u"C:\\missing.xml"), 0);
  EXPECT_EQ(held->items.size(), 2u);
  EXPECT_EQ(GetConfigData("time_svr1"), "");
}

// Documents fetched over HTTP from a loopback server.
class LoadFromServerTest : public LoadItemConfigTest {
 protected:
  void SetUp() override {
    Network::SetAssistantHttp(nullptr);  // a new agent on this test's machine
    // Any file under /a/b/ is served. Paths containing "based" get a document that names its own
    // base; the rest get an empty base attribute.
    server_.Get(R"(/a/b/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.path.find("based") != std::string::npos
                          ? "<checkitems base=\"http://mirror/c/\"><item/></checkitems>"
                          : "<checkitems base=\"\"><item/></checkitems>",
                      "text/xml");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/xml");
    });
    server_.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<checkitems><item/></checkitems>", "text/xml");
    });
    // Marks arrival so the test can cancel while the request is held, then blocks until TearDown
    // sets stopping_.
    server_.Get("/stuck", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(lock_);
      arrived_ = true;
      wake_.wait(lock, [this] { return stopping_; });
      res.set_content("<checkitems><item/></checkitems>", "text/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(Testing::WaitFor([this] { return server_.is_running(); }));
  }
  // stopping_ is set first so a handler still blocked in /stuck returns, and server_.stop can
  // finish.
  void TearDown() override {
    {
      std::lock_guard g(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    Network::SetAssistantHttp(nullptr);  // lets go of its connection first
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool arrived_ = false;
};

TEST_F(LoadFromServerTest, TheBaseComesFromTheUrlUnlessTheDocumentNamesOne) {
  struct Case {
    // With an empty or absent base attribute, the base is the URL up to its last slash, keeping
    // the scheme's case and dropping the query. A non-empty base in the document wins.
    std::string url, base;
  } cases[] = {
      {Url("/a/b/items.xml"), Url("/a/b/")},
      {"HTTP://127.0.0.1:" + std::to_string(port_) + "/a/b/x.xml?v=1",
       "HTTP://127.0.0.1:" + std::to_string(port_) + "/a/b/"},
      {Url("/a/b/based.xml"), "http://mirror/c/"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    ItemConfig c;
    ASSERT_EQ(LoadItemConfig(W(k.url), &c), 0);
    EXPECT_EQ(c.documentAttributes.Get("base"), k.base);
    EXPECT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.ResolveUrl("pkg/setup.exe"), k.base + "pkg/setup.exe");
  }
}

TEST_F(LoadFromServerTest, ErrorPagesAndEmptyBodiesDoNotParse) {
  // A 404 carrying a valid document, an empty 200 body, and an unserved path all give
  // E_FAIL_HRESULT, and the base taken from the URL is not left behind.
  for (const char* path : {"/gone", "/empty", "/not-served"}) {
    SCOPED_TRACE(path);
    ItemConfig c;
    EXPECT_EQ(LoadItemConfig(W(Url(path)), &c), E_FAIL_HRESULT);
    EXPECT_FALSE(c.IsLoaded()) << "not even the base stays";
  }
}

TEST_F(LoadFromServerTest, ACancelledFetchEndsWithoutAConfiguration) {
  Network::TransferCancel cancel;
  ItemConfig c;
  int32_t rc = 0;
  // The load runs on its own thread because it blocks until the request is answered or cancelled;
  // rc and c are read only after the join.
  std::thread loader([&] { rc = LoadItemConfig(W(Url("/stuck")), &c, &cancel); });
  ASSERT_TRUE(Testing::WaitFor([this] {
    std::lock_guard g(lock_);
    return arrived_;
  }));
  cancel.Cancel();  // while the server holds the request
  loader.join();
  EXPECT_LT(rc, 0);
  EXPECT_FALSE(c.IsLoaded());
}

TEST(DisplayIndexTest, RowsOfAnEarlierRunBeyondTheLastRowStay) {
  // Rows 0 to 3 first map to items 10 to 13. Rewriting rows 0 and 1 leaves rows 2 and 3 from the
  // first run, so the map becomes 0 to 0, 1 to 2, 2 to 12, 3 to 13.
  for (uint32_t row = 0; row < 4; ++row) SetDisplayIndex(row, row + 10);
  SetDisplayIndex(0, 0);
  SetDisplayIndex(1, 2);
  EXPECT_EQ(DisplayIndex(), (DisplayIndexMap{{0, 0}, {1, 2}, {2, 12}, {3, 13}}));
  // Row 1 now gives item 2, and row 4, never set, gives no value.
  EXPECT_EQ(ItemIndexForRow(1), 2u);
  EXPECT_FALSE(ItemIndexForRow(4).has_value());
}

}  // namespace
}  // namespace Kestrane::Assistant
