#include "gemini/gemini_instructions.h"
#include "gpt/instructions.h"
#include "modal_helpers.h"
#include "ui/api_key_dialog.h"
#include "ui/gemini_api_key_dialog.h"
#include "ui/gemini_prompt_editor_dialog.h"
#include "ui/prompt_editor_dialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace brivane {
namespace {

const QString FORBIDDEN = QStringLiteral("APIキーに空白や改行を入れないでください。");

TEST(KeyValidation, RulesOfTheSaveButton)
{
    const QString empty_message = QStringLiteral("APIキーを入力してください。");
    const QString ideographic_space = QString(QChar(0x3000));
    const struct {
        QString typed;
        bool configured;
        bool accepted;
        std::optional<QString> key;
        QString message;
    } cases[] = {
        { "", true, true, std::nullopt, {} },
        { "   \t", true, true, std::nullopt, {} },
        { ideographic_space, true, true, std::nullopt, {} },
        { "", false, false, std::nullopt, empty_message },
        { "  " + ideographic_space, false, false, std::nullopt, empty_message },
        { "  sk-abc123 " + ideographic_space, false, true, QStringLiteral("sk-abc123"), {} },
        { "sk-abc 123", true, false, std::nullopt, FORBIDDEN },
        { "sk-abc\t123", true, false, std::nullopt, FORBIDDEN },
        { "sk-abc\n123", true, false, std::nullopt, FORBIDDEN },
        { "sk-abc" + ideographic_space + "123", true, false, std::nullopt, FORBIDDEN },
        { "sk-abc=", true, false, std::nullopt, FORBIDDEN },
        { "=sk", false, false, std::nullopt, FORBIDDEN },
        { QStringLiteral("sk-\x01x"), false, false, std::nullopt, FORBIDDEN },
        { QString(512, 'k'), false, true, QString(512, 'k'), {} },
        { " " + QString(512, 'k') + " ", false, true, QString(512, 'k'), {} },
        { QString(513, 'k'), false, false, std::nullopt, FORBIDDEN },
        // Characters, not bytes: 512 two-byte characters are still 512.
        { QString(512, QChar(0x00e9)), false, true, QString(512, QChar(0x00e9)), {} },
    };
    for (const auto& c : cases) {
        const KeyValidation verdict = validate_api_key(c.typed, c.configured, empty_message);
        EXPECT_EQ(verdict.accepted, c.accepted) << c.typed.toStdString();
        EXPECT_EQ(verdict.api_key, c.key) << c.typed.toStdString();
        EXPECT_EQ(verdict.message, c.message) << c.typed.toStdString();
    }
}

struct KeyDialogCase {
    const char* name;
    std::function<KeyDialog*(bool configured)> make;
    const char* title;
    const char* empty_message;
};

class KeyDialogTest : public ::testing::TestWithParam<KeyDialogCase> { };

TEST_P(KeyDialogTest, ValidationKeepsTheDialogOpenAndEnterSaves)
{
    std::unique_ptr<KeyDialog> dialog(GetParam().make(false));
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(GetParam().title));
    dialog->show();
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("apiKeyEdit"));
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("errorLabel"));
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(edit->text().isEmpty());
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(error->isVisible());

    // Not configured and empty: the stack's own message, the dialog stays open.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QString::fromUtf8(GetParam().empty_message));

    // A forbidden key keeps the typed text for correction and never quotes it.
    QTest::keyClicks(edit, QStringLiteral("secret=value"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(error->text(), FORBIDDEN);
    EXPECT_EQ(edit->text(), QStringLiteral("secret=value"));

    edit->setText(QStringLiteral("  good-key-123  "));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->api_key(), QStringLiteral("good-key-123"));
}

TEST_P(KeyDialogTest, ConfiguredEmptySaveKeepsTheStoredKeyAndCancelRejects)
{
    std::unique_ptr<KeyDialog> kept(GetParam().make(true));
    kept->show();
    {
        QAbstractButton* save = test::find_button(kept.get(), QStringLiteral("保存"));
        ASSERT_NE(save, nullptr);
        save->click();
    }
    EXPECT_EQ(kept->result(), QDialog::Accepted);
    EXPECT_FALSE(kept->api_key().has_value());

    std::unique_ptr<KeyDialog> cancelled(GetParam().make(true));
    cancelled->show();
    cancelled->findChild<QLineEdit*>(QStringLiteral("apiKeyEdit"))->setText(QStringLiteral("typed-key"));
    test::find_button(cancelled.get(), QStringLiteral("キャンセル"))->click();
    EXPECT_EQ(cancelled->result(), QDialog::Rejected);
    EXPECT_FALSE(cancelled->api_key().has_value());
}

TEST_P(KeyDialogTest, CheckBoxShowsAndMasksTheTypedKey)
{
    std::unique_ptr<KeyDialog> dialog(GetParam().make(true));
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("apiKeyEdit"));
    auto* show = dialog->findChild<QCheckBox*>(QStringLiteral("showKeyCheck"));
    ASSERT_NE(show, nullptr);
    EXPECT_FALSE(show->isChecked());
    show->setChecked(true);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
    show->setChecked(false);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
}

INSTANTIATE_TEST_SUITE_P(BothStacks, KeyDialogTest,
    ::testing::Values(KeyDialogCase { "gpt", [](bool configured) -> KeyDialog* { return new ApiKeyDialog(configured); },
                          "設定", "APIキーを入力してください。" },
        KeyDialogCase { "gemini", [](bool configured) -> KeyDialog* { return new GeminiApiKeyDialog(configured); },
            "Gemini版の設定", "Gemini APIキーを入力してください。" }),
    [](const auto& info) { return std::string(info.param.name); });

struct PromptDialogCase {
    const char* name;
    std::function<PromptDialog*(const QString&)> make;
    std::string_view default_prompt;
};

class PromptDialogTest : public ::testing::TestWithParam<PromptDialogCase> { };

TEST_P(PromptDialogTest, ResetFillsTheDefaultWhichOnlySaveKeeps)
{
    const QString default_prompt
        = QString::fromUtf8(GetParam().default_prompt.data(), static_cast<qsizetype>(GetParam().default_prompt.size()));

    std::unique_ptr<PromptDialog> cancelled(GetParam().make(QStringLiteral("  my prompt\n")));
    EXPECT_EQ(cancelled->prompt(), QStringLiteral("my prompt"));
    test::find_button(cancelled.get(), QStringLiteral("最初の設定に戻す"))->click();
    test::find_button(cancelled.get(), QStringLiteral("キャンセル"))->click();
    EXPECT_EQ(cancelled->result(), QDialog::Rejected);

    std::unique_ptr<PromptDialog> saved(GetParam().make(QStringLiteral("my prompt")));
    test::find_button(saved.get(), QStringLiteral("最初の設定に戻す"))->click();
    test::find_button(saved.get(), QStringLiteral("保存"))->click();
    EXPECT_EQ(saved->result(), QDialog::Accepted);
    EXPECT_EQ(saved->prompt(), default_prompt.trimmed());
}

TEST_P(PromptDialogTest, WhiteSpaceOnlyPromptIsEmpty)
{
    std::unique_ptr<PromptDialog> dialog(GetParam().make(QStringLiteral(" \n\t") + QChar(0x3000)));
    EXPECT_TRUE(dialog->prompt().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothStacks, PromptDialogTest,
    ::testing::Values(
        PromptDialogCase { "gpt", [](const QString& prompt) -> PromptDialog* { return new PromptEditorDialog(prompt); },
            gpt::DEFAULT_SYSTEM_PROMPT },
        PromptDialogCase { "gemini",
            [](const QString& prompt) -> PromptDialog* { return new GeminiPromptEditorDialog(prompt); },
            gemini::GEMINI_DEFAULT_SYSTEM_PROMPT }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace brivane
