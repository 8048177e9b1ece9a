// The program's string table: resource id and text.
#pragma once

namespace Kestrane::Resources {

// One string resource: its numeric id and its zero-ended UTF-16 text.
struct StringEntry {
  int id;
  const char16_t* text;
};

// Ids rise but skip numbers; the app tests expect 102 as the window and dialog title and 113 as
// the key-library error text.
inline constexpr StringEntry kStringTable[] = {
    {102, u"Tavrel网银助手"},
    {103, u"启动Tavrel网银助手"},
    {104, u"应用程序有更新发布\n是否立即应用"},
    {105, u"应用程序有重要更新\n需要立即应用"},
    {106, u"发现更新"},
    {107, u"立即更新"},
    {108, u"稍后更新"},
    {109, u"您的Tavrel已是最新版本"},
    {112, u"IE  缓存清理成功"},
    {113, u"接口库文件丢失或该文件已损坏"},
    {114, u"ssl 缓存清理成功"},
    {117, u"huo"},
    {118, u"正在清理"},
    {119, u"清理完成"},
    {180, u"异常"},
    {181, u"dll"},
};

}  // namespace Kestrane::Resources
