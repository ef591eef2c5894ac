#include "src/windows/failed_load_notice.h"

namespace tolvenmark::windows {

std::string_view failed_load_notice() {
  // The style is the local pages' (dist/support.css), inline: the policy lets nothing be fetched.
  // No element matches "#app, main", so the trainer-page script never takes it for a ready site.
  static constexpr std::string_view kNotice = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>暂时无法连接训练器</title>
<style>
:root { color-scheme: dark; font: 15px/1.65 system-ui; background: #10151d; color: #e5edf6; }
* { box-sizing: border-box; }
body { max-width: 920px; margin: 0 auto; padding: 32px; }
h1 { font-size: 25px; margin: 0 0 10px; }
p { color: #aebccc; margin: 8px 0 20px; }
.muted { font-size: 13px; }
</style>
</head>
<body>
<h1>暂时无法连接训练器</h1>
<p>网络未连接或训练器网站暂时无法访问，请检查网络。稍后客户端会打开连接帮助页，可以在那里重新连接。</p>
<p class="muted">完整包已经保存地图模型，但训练器网页仍需要联网。</p>
</body>
</html>
)HTML";
  return kNotice;
}

}  // namespace tolvenmark::windows
