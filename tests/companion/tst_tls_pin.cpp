// Certificate pins as the command line gives them.

#include "companion/auth/tls_pin.h"
#include "support/test_main.h"

#include <QtTest>

namespace {

// Runs tlspin::parse() over well-formed and malformed pins and tlspin::format() over one digest.
// The rows of parsed_data() feed parsed(), which expects the 32 bytes of kHex or an empty
// optional. formatRoundTrips() goes the other way, from bytes to text and back. The digits of kHex
// mix both cases, so one value covers upper and lower case input.
const QString kHex =
    QStringLiteral("0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF");

// Cuts the text into pairs, so "0123" becomes "01:23", with no colon at the end.
QString withColons(const QString &hex)
{
    QStringList pairs;
    for (qsizetype i = 0; i < hex.size(); i += 2)
        pairs << hex.mid(i, 2);
    return pairs.join(QLatin1Char(':'));
}

} // namespace

class TstTlsPin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsed_data();
    void parsed();
    void formatRoundTrips();
};

void TstTlsPin::parsed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("hex run together") << kHex << true;
    QTest::newRow("pairs with colons") << withColons(kHex) << true;
    QTest::newRow("lower case pairs") << withColons(kHex.toLower()) << true;
    QTest::newRow("one digit short") << kHex.left(63) << false;
    QTest::newRow("one digit over") << kHex + QLatin1Char('0') << false;
    QTest::newRow("SHA-1 length") << kHex.left(40) << false;
    // One digit is swapped and the length stays 64, so only the character can be the reason to
    // refuse.
    QTest::newRow("not hex") << QString(kHex).replace(5, 1, QLatin1Char('g')) << false;
    // All 64 digits are still there, but the colon splits the pair "23".
    QTest::newRow("colon misplaced") << QStringLiteral("012:3") + kHex.mid(4) << false;
    QTest::newRow("trailing colon") << withColons(kHex) + QLatin1Char(':') << false;
    QTest::newRow("doubled colon")
        << QString(withColons(kHex)).replace(2, 1, QStringLiteral("::")) << false;
    QTest::newRow("blank inside") << QString(kHex).replace(8, 1, QLatin1Char(' ')) << false;
    QTest::newRow("empty") << QString() << false;
}

void TstTlsPin::parsed()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const std::optional<QByteArray> pin = tlspin::parse(text);
    QCOMPARE(pin.has_value(), valid);
    // A failed QCOMPARE above has already returned, so the optional holds a value here.
    if (valid)
        QCOMPARE(*pin, QByteArray::fromHex(kHex.toLatin1()));
}

void TstTlsPin::formatRoundTrips()
{
    const QByteArray digest = QByteArray::fromHex(kHex.toLatin1());
    const QString shown = tlspin::format(digest);
    QCOMPARE(shown, withColons(kHex.toUpper()));
    QCOMPARE(tlspin::parse(shown), std::optional<QByteArray>(digest));
}

GRIDWICK_TEST_GUILESS_MAIN(TstTlsPin)
#include "tst_tls_pin.moc"
