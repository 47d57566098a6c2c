#include "TestMain.h"
#include "WidgetTexts.h"

#include "Appearance.h"
#include "Card.h"

#include <QLabel>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestCard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void titleComesFirstInCaptionSemibold();
    void itemsAreSpacedAndInset();
    void drawsFaintRoundedBackground();
};

void TestCard::titleComesFirstInCaptionSemibold()
{
    Card card(u"读取记忆"_s, u"brain.head.profile"_s);
    card.addItem(new QLabel(u"第一项"_s));
    card.addItem(new QLabel(u"第二项"_s));
    QCOMPARE(WidgetTexts::visible(&card), (QStringList{u"读取记忆"_s, u"第一项"_s, u"第二项"_s}));

    QWidget *titleRow = card.findChild<QWidget *>(u"cardTitle"_s);
    const QList<QLabel *> labels = titleRow->findChildren<QLabel *>();
    QCOMPARE(labels.size(), 2);
    QVERIFY(!labels.at(0)->pixmap().isNull());
    QCOMPARE(labels.at(1)->font().weight(), QFont::DemiBold);
    QCOMPARE(labels.at(1)->font().pixelSize(), Appearance::pixelSize(Appearance::TextStyle::Caption));
    QCOMPARE(labels.at(1)->palette().color(QPalette::WindowText).rgba(), Appearance::secondary(card.palette()).rgba());
}

void TestCard::itemsAreSpacedAndInset()
{
    QWidget window;
    auto *card = new Card(u"最近"_s, u"clock"_s, &window);
    auto *first = new QLabel(u"一"_s);
    auto *hidden = new QLabel(u"不显示"_s);
    auto *last = new QLabel(u"三"_s);
    card->addItem(first);
    card->addItem(hidden);
    card->addItem(last);
    hidden->hide();
    card->resize(300, card->sizeHint().height());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QWidget *title = card->findChild<QWidget *>(u"cardTitle"_s);
    QCOMPARE(title->geometry().topLeft(), QPoint(Card::margin, Card::margin));
    QCOMPARE(title->width(), 300 - 2 * Card::margin);
    QCOMPARE(first->geometry().top(), title->geometry().bottom() + 1 + Card::spacing);
    // A hidden item takes no room and no spacing.
    QCOMPARE(last->geometry().top(), first->geometry().bottom() + 1 + Card::spacing);
    QCOMPARE(card->height(), last->geometry().bottom() + 1 + Card::margin);
    QCOMPARE(first->geometry().left(), Card::margin);
}

void TestCard::drawsFaintRoundedBackground()
{
    Card card(u"手表对讲"_s, u"applewatch"_s);
    card.setAttribute(Qt::WA_TranslucentBackground);
    card.resize(200, 80);
    QImage image(card.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    card.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

    // The fill shows inside; the very corner lies outside the radius.
    QVERIFY(image.pixelColor(100, 70).alpha() > 0);
    QVERIFY(image.pixelColor(100, 70).alpha() < 40);
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    QCOMPARE(image.pixelColor(199, 79).alpha(), 0);
}

LUMAFOLD_GUI_TEST_MAIN(TestCard)
#include "testCard.moc"
