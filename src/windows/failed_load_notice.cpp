#include "src/windows/failed_load_notice.h"

#include <fmt/format.h>

namespace tolvenmark::windows {

std::string failed_load_notice(std::string_view style_sheet) {
  // The style sheet is inline: the notice's policy lets nothing be fetched. No element matches
  // "#app, main", so the trainer-page script never takes it for a site that is ready.
  return fmt::format(R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>暂时无法连接训练器</title>
<style>
{}
</style>
</head>
<body>
<h1>暂时无法连接训练器</h1>
<p>网络未连接或训练器网站暂时无法访问，请检查网络。稍后客户端会打开连接帮助页，可以在那里重新连接。</p>
<p class="muted">完整包已经保存地图模型，但训练器网页仍需要联网。</p>
</body>
</html>
)HTML",
                     style_sheet);
}

}  // namespace tolvenmark::windows
