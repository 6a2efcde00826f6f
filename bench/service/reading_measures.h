#pragma once

#include <string>
#include <vector>

namespace ocrdesk::bench {

// Text as the benchmarks compare it: line breaks and runs of blanks count as one blank, and
// blanks next to a CJK character (which the command line puts between every two) are dropped.
std::string Normalise(const std::string& text);

// Character errors over characters, summed over many pictures so that long ones weigh more.
struct Tally {
  double errors = 0;
  double characters = 0;
  void Add(const std::string& expected, const std::string& read);
  double Cer() const { return characters > 0 ? errors / characters : 0; }
};

double Median(std::vector<double> values);

// The text's non-empty lines, sorted: for pictures whose columns readers may give row by row or
// column by column, so that only what was read counts.
std::string SortedLines(const std::string& text);

// Short lines of the kinds users select on screen, the crop benchmarks' texts (English, Chinese),
// shared so that their figures stay comparable.
inline const char* const kLatin[] = {
    "Open the file menu and choose Save As", "Settings saved to your profile folder",
    "Error 404: the page was not found",     "Downloads 42 items remaining",
    "Last modified 12 March 2024 at 09:41",  "Connected to wireless network office-5G",
    "Battery 87% (2:15 remaining)",          "Search results for invoice 2023-118",
    "Press Ctrl+Shift+T to reopen the tab",  "Update available: version 3.14.2",
    "Your password expires in 5 days",       "git commit -m \"Fix the build\"",
};
inline const char* const kChinese[] = {
    "文件已保存到桌面", "正在识别屏幕上的文字", "请输入用户名和密码",       "网络连接已断开",
    "设置已更新",       "下载完成，共三个文件", "确定要删除这个文件吗",     "今天天气晴朗",
    "按回车键继续安装", "卸载程序并且删除配置", "系统将在五分钟后重新启动", "打开图片或者截图识别文字"};

// OCRDESK_MODELS, else the user's models folder when it holds the models, else empty.
std::string ModelsFolder();

} // namespace ocrdesk::bench
