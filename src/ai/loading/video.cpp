// The video route: the host's key-frame analysis, or else hints from the file's name and size.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

struct NameHint {
    const char *keyword;
    const char *category;
};

// The order decides the category: `hints_text` stops at the first keyword found, so a name holding
// both "旅行" and "会议" becomes "工作会议". Keywords must be in lower case, because they are sought in
// the lowercased file name.
constexpr NameHint name_hints[] = {
    {"会议", "工作会议"}, {"项目", "工作项目"}, {"演示", "演示展示"}, {"教程", "教育培训"},
    {"课程", "教育培训"}, {"学习", "教育培训"}, {"旅游", "旅行记录"}, {"旅行", "旅行记录"},
    {"vlog", "个人生活"}, {"生活", "个人生活"}, {"聚会", "个人生活"},
};

// Without ffmpeg this returns the installation notice as an ordinary result, so the name hints are
// not used. An exception, by contrast, leaves this function and leads `video_route` to
// `fallback_text`.
py::str analysis_text(const Load &load) {
    py::object analyzer = import_from("lib.video_processor", "video_analyzer");
    if (!truthy(call_method(import_from("lib.video_processor", "ffmpeg_manager"), "is_installed"))) {
        log_warning("ffmpeg未安装，视频分类功能不可用。请在设置中下载安装ffmpeg");
        return format(
            "视频文件: {}{}\n(需要安装ffmpeg才能进行内容分析)\n\n请在个人设置中点击'视频处理插件'按钮下载安装ffmpeg",
            load.file_name, load.file_extension);
    }
    log_info("使用ffmpeg提取视频关键帧...");
    py::object analysis = call_method(analyzer, "analyze_video", load.file_path, "num_frames"_a = 5);
    py::list parts = make_list({analysis["summary"]});
    py::object frames = dict_get(analysis, "frame_analyses");
    if (truthy(frames)) {
        parts.append("\n\n【关键帧详细分析】");
        int number = 0;
        for (py::handle frame : frames) parts.append(format("\n关键帧{}: {}", ++number, frame["content"]));
    }
    // The cap is twice the text limit and covers summary and frame details together: with
    // `max_chars` at 1000, 2000 characters are kept. Since the summary comes first, the last
    // frames are cut first.
    py::str text = head(join("", parts), load.settings.max_chars * py::int_(2));
    log_info("视频文件分析完成 - 文件路径: {}, 识别方式: FFmpeg+多模态AI, 识别内容: {}", load.file_path,
             preview(text));
    return text;
}

py::str hints_text(const Load &load, py::handle reason) {
    double mebibytes =
        real_value(member(call_method(attr("os"), "stat", load.file_path), "st_size")) / 1048576;
    // Size alone picks this default: 5242880 bytes are 5.0 and give the short-video category,
    // while exactly 10.0 gives the other. A keyword match below replaces it.
    const char *category =
        mebibytes < 10 ? "个人记录/短视频（基于文件较小）" : "个人记录/生活片段（基于无明显特征）";
    py::list features;
    // A date such as "3月15日" only adds a feature line; it leaves the category as it is.
    if (!re_search(R"(\d{1,2}月\d{1,2}日)", load.file_name).is_none()) {
        features.append("包含日期信息（可能是按日期记录的个人视频）");
    }
    for (const NameHint &hint : name_hints) {
        if (!contains(lower(load.file_name), hint.keyword)) continue;
        category = hint.category;
        features.append(format("检测到关键词\"{}\"，建议分类为：{}", hint.keyword, category));
        break;
    }
    return format(
        "【视频文件智能分类】\n\n文件名: {}{}\n文件大小: {:.1f} MB\n\n"
        "【分析说明】\n由于视频内容提取失败（错误: {}），系统无法识别视频画面内容。\n"
        "但系统已基于文件名和元数据进行了智能分析：\n\n"
        "{}【推荐分类】{}\n\n"
        "【重要提示】\n请不要将此视频归类为\"未分类项目\"或\"视频文件\"等模糊分类。\n"
        "建议根据上述推荐分类或文件名含义创建具体的分类。",
        load.file_name, load.file_extension, mebibytes, reason,
        features.empty() ? py::str() : format("文件名特征：\n- {}\n\n", join("\n- ", features)), category);
}

// The hints need the file's size, so they can fail too, for instance when the file is gone. The
// inner handler then answers from the name and extension alone, with no further file access.
py::str fallback_text(const Load &load, const Error &cause) {
    log_error("视频内容提取失败: {}", cause.text());
    return on_ordinary_error([&] { return hints_text(load, cause.text()); },
                             [&](const Error &error) {
                                 log_error("视频降级分析也失败: {}", error.text());
                                 return format(
                                     "【视频文件】\n文件名: {}{}\n\n"
                                     "由于技术原因无法分析视频内容，但请不要将其归类为\"未分类项目\"。\n"
                                     "建议根据文件名创建合适的分类，如\"个人记录\"、\"生活片段\"等。",
                                     load.file_name, load.file_extension);
                             });
}

}  // namespace

py::str video_route(const Load &load) {
    log_info("开始处理视频文件: {}", load.file_path);
    return on_ordinary_error([&] { return analysis_text(load); },
                             [&](const Error &error) { return fallback_text(load, error); });
}

}  // namespace ai::loading
