"""The demo's default chat model. It is no model at all: it answers the module's
requests from a dozen keywords, over the same protocol as a real service."""

import re
from typing import NamedTuple

from servers import reply


class Topic(NamedTuple):
    keywords: tuple
    category: str
    subcategory: str
    title: str


TOPICS = [
    Topic(("租赁", "租金", "lease"), "合同协议", "租赁", "房屋租赁合同"),
    Topic(("采购", "交货", "purchase"), "合同协议", "采购", "设备采购合同"),
    Topic(("报销", "expenses"), "财务资料", "报销", "差旅报销明细"),
    Topic(("预算", "budget"), "财务资料", "预算", "部门年度预算"),
    # A category of its own, as real models make them: consolidation merges it.
    Topic(("发票", "价税", "invoice"), "财务票据", "发票", "增值税发票"),
    Topic(("入职", "onboarding"), "培训课件", "入职", "新员工入职培训"),
    Topic(("消防", "灭火器"), "培训课件", "安全", "消防安全培训"),
    Topic(("论文", "research", "abstract"), "学术论文", "研究", "文档分类研究论文"),
    Topic(("简历", "工作经历", "resume"), "人事档案", "简历", "个人简历"),
    Topic(("行程", "itinerary"), "旅行计划", "行程", "云南旅行行程"),
    Topic(("纪要", "参会", "minutes"), "会议记录", "周会", "项目周会纪要"),
]
UNKNOWN = Topic((), "其他", "general", "未识别的文档")


def topic_of(text):
    # OCR puts blanks between Chinese characters.
    text = re.sub(r"\s", "", text).lower()
    return max([UNKNOWN, *TOPICS], key=lambda topic: sum(map(text.count, topic.keywords)))


def answer(request):
    instructions, question = request.messages[0]["content"], request.messages[-1]["content"]
    if pair := re.match(r"类别1: (.*)\n类别2: (.*)", question):
        return reply.text("0.9" if pair[1][:2] == pair[2][:2] else "0.1")
    if "aggregation_plan" in question:
        return reply.json({"aggregation_plan": {}})
    # The loader's text starts at this label; what stands before it is the prompt's own.
    topic = topic_of(re.split(r"文件名：.*\n\n", question, maxsplit=1)[-1])
    if "subcategory" not in instructions:
        return reply.text(topic.title)
    confidence = 0.5 if topic is UNKNOWN else 0.9
    return reply.json({"category": topic.category, "subcategory": topic.subcategory, "confidence": confidence})
