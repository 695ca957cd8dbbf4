"""The record classes shared across the module."""

import pydantic
import pytest
from langchain.output_parsers import PydanticOutputParser

FILE_DESCRIPTIONS = {
    "category": "文档的主要分类类别，应该是一个具体且具有概括性的类别名称",
    "subcategory": "文档的详细子类别，应该是一个具体的分类名称，必须与文档内容高度相关",
    "confidence": "分类的置信度，范围在0到1之间",
}
FOLDER_DESCRIPTIONS = {
    "category": "文件夹的主要分类类别，应该是一个具体且具有概括性的类别名称",
    "subcategory": "文件夹的详细子类别，应该是一个具体的分类名称，必须与文件夹名称高度相关",
    "confidence": "分类的置信度，范围在0到1之间",
}


@pytest.mark.parametrize(
    "name, descriptions",
    [
        ("FileClassification", FILE_DESCRIPTIONS),
        ("FolderClassification", FOLDER_DESCRIPTIONS),
    ],
)
def test_classification_records_are_pydantic_models_with_their_schema(ai, name, descriptions):
    cls = getattr(ai, name)
    assert issubclass(cls, pydantic.BaseModel) and cls.__name__ == name
    schema = cls.model_json_schema()
    assert list(schema["properties"]) == ["category", "subcategory", "confidence"]
    assert schema["required"] == ["category", "subcategory", "confidence"]
    assert {k: v["description"] for k, v in schema["properties"].items()} == descriptions
    assert [v["type"] for v in schema["properties"].values()] == ["string", "string", "number"]
    assert "description" not in schema


def test_confidence_is_not_bounded_and_fields_are_required(ai):
    for confidence in (1.5, -0.2):
        record = ai.FileClassification(category="财务", subcategory="报表", confidence=confidence)
        assert record.confidence == confidence
    for cls in (ai.FileClassification, ai.FolderClassification):
        with pytest.raises(pydantic.ValidationError):
            cls(category="a", confidence=0.5)
        with pytest.raises(pydantic.ValidationError):
            cls(category="a", subcategory="b", confidence="not a number")
    assert ai.FileClassification is not ai.FolderClassification


def test_file_classification_is_the_output_parser_target(ai):
    parser = PydanticOutputParser(pydantic_object=ai.FileClassification)
    record = parser.parse('{"category": "技术文档", "subcategory": "接口说明", "confidence": 0.9}')
    assert isinstance(record, ai.FileClassification)
    assert (record.category, record.subcategory, record.confidence) == ("技术文档", "接口说明", 0.9)
    assert "文档的主要分类类别" in parser.get_format_instructions()


def test_file_load_timeout_exception(ai):
    error = ai.FileLoadTimeoutException("文件加载超时：/data/a.pdf")
    assert str(error) == "文件加载超时：/data/a.pdf"
    assert ai.FileLoadTimeoutException.__doc__ == "文件加载超时异常"
    assert ai.FileLoadTimeoutException.__bases__ == (Exception,)
    with pytest.raises(Exception) as caught:
        raise error
    assert caught.value is error
