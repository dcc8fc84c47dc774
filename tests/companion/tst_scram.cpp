// The SCRAM-SHA-256 exchange without sockets: the RFC 7677 example, and every server message
// that must end the exchange as a failure rather than a login.

#include "companion/auth/scram.h"
#include "support/test_main.h"

#include <QtTest>

namespace {

// RFC 7677, section 3.
const QByteArray kNonce = "rOprNGfwEbeRWgbNEkqO";
// The nonce here is kNonce with the server's own part appended, and the client must send the whole
// of it back. It serves both as the good answer and, in outOfTurn(), as a good message at the
// wrong moment.
const QByteArray kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The proof is computed from the password, salt, iteration count and the messages exchanged, so
// this line and kServerFinal hold only for "user", "pencil", kNonce and kServerFirst together.
// Change one of them and both must be worked out anew.
const QByteArray kClientFinal = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const QByteArray kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

} // namespace

// Qt Test runs each private slot as a test, and one with a matching _data slot once per row. Each
// test makes its own clients, since an exchange moves forward only; the constants above are all
// they share.
class TstScram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rfc7677Example();
    void userNameEscaped_data();
    void userNameEscaped();
    void badServerFirst_data();
    void badServerFirst();
    void badServerFinal_data();
    void badServerFinal();
    void outOfTurn();
    void noncesAreFresh();
};

void TstScram::rfc7677Example()
{
    scram::Client client(QStringLiteral("user"), QStringLiteral("pencil"), kNonce);
    QCOMPARE(client.clientFirst(), QByteArray("n,,n=user,r=rOprNGfwEbeRWgbNEkqO"));
    QCOMPARE(client.state(), scram::Client::State::SentFirst);
    // Empty on failure, so it has to be checked before it is dereferenced below.
    const std::optional<QByteArray> final = client.serverFirst(kServerFirst);
    QVERIFY2(final, qPrintable(client.error()));
    QCOMPARE(*final, kClientFinal);
    QCOMPARE(client.state(), scram::Client::State::SentFinal);
    QVERIFY2(client.serverFinal(kServerFinal), qPrintable(client.error()));
    QCOMPARE(client.state(), scram::Client::State::Verified);
}

void TstScram::userNameEscaped_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("first");
    QTest::newRow("plain") << QStringLiteral("alice") << QByteArray("n,,n=alice,r=N");
    // A comma separates attributes and "=" starts an escape, so both are replaced: "a,b=c" becomes
    // "a=2Cb=3Dc". Escaping the comma first and "=" in a second pass would spoil the result,
    // giving "a=3D2Cb=3Dc".
    QTest::newRow("comma and equals")
        << QStringLiteral("a,b=c") << QByteArray("n,,n=a=2Cb=3Dc,r=N");
    // Bytes outside ASCII go out as plain UTF-8, unescaped: "ö" is the two bytes c3 b6.
    QTest::newRow("UTF-8") << QStringLiteral("jörg") << QByteArray("n,,n=j\xc3\xb6rg,r=N");
}

void TstScram::userNameEscaped()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, first);
    scram::Client client(user, QStringLiteral("pw"), "N");
    QCOMPARE(client.clientFirst(), first);
}

void TstScram::badServerFirst_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("nonce not ours")
        << QByteArray("r=XOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
        << QStringLiteral("nonce");
    // Our nonce is a prefix of this one, so a bare startsWith() check would let it through; the
    // server has to add something.
    QTest::newRow("nonce ours without the server's part")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
        << QStringLiteral("nonce");
    QTest::newRow("mandatory extension")
        << QByteArray("m=ext,r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
        << QStringLiteral("extension");
    QTest::newRow("no salt") << QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvY,i=4096")
                             << QStringLiteral("malformed");
    // The same three attributes as in a good message: the order alone makes it malformed.
    QTest::newRow("attributes out of order")
        << QByteArray("s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqO%hvY,i=4096")
        << QStringLiteral("malformed");
    // A lenient base64 decoder skips characters it does not know and would turn "!!!" into an
    // empty salt without complaint.
    QTest::newRow("salt not base64")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvY,s=!!!,i=4096") << QStringLiteral("salt");
    QTest::newRow("zero iterations")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0")
        << QStringLiteral("iterations");
    // Parsing that stops at the first non-digit would read this as 4.
    QTest::newRow("iterations not a number")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k")
        << QStringLiteral("iterations");
    // This still fits a signed 32-bit int, so it takes an upper limit to refuse it, not a failed
    // conversion. The server picks the count but the client does the hashing, and a huge one would
    // keep it busy.
    QTest::newRow("too many iterations")
        << QByteArray("r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000000")
        << QStringLiteral("iterations");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("malformed");
}

void TstScram::badServerFirst()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, mentions);
    scram::Client client(QStringLiteral("user"), QStringLiteral("pencil"), kNonce);
    // Without this call serverFirst() fails for being out of turn, whatever the message says.
    client.clientFirst();
    QVERIFY(!client.serverFirst(message));
    QCOMPARE(client.state(), scram::Client::State::Failed);
    QVERIFY2(client.error().contains(mentions), qPrintable(client.error()));
    // Nothing said after a failure is believed.
    QVERIFY(!client.serverFinal(kServerFinal));
}

void TstScram::badServerFinal_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("mentions");
    // A server faking success has no way to the right signature without the password.
    QTest::newRow("signature off by one bit")
        << QByteArray("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=")
        << QStringLiteral("signature is wrong");
    // What is left matches the start of the right signature, so comparing only the bytes received
    // would accept it.
    QTest::newRow("signature cut short")
        << QByteArray("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl9") << QStringLiteral("signature");
    QTest::newRow("empty signature") << QByteArray("v=") << QStringLiteral("signature");
    QTest::newRow("server error") << QByteArray("e=invalid-proof")
                                  << QStringLiteral("refused the login: invalid-proof");
    QTest::newRow("nothing") << QByteArray() << QStringLiteral("malformed");
    // Well-formed base64 of the right length, but under "p=" where "v=" is due.
    QTest::newRow("the client's own proof echoed")
        << QByteArray("p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")
        << QStringLiteral("malformed");
}

void TstScram::badServerFinal()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, mentions);
    scram::Client client(QStringLiteral("user"), QStringLiteral("pencil"), kNonce);
    client.clientFirst();
    // The exchange must get this far, or the refusal below would say nothing about the final
    // message.
    QVERIFY(client.serverFirst(kServerFirst));
    QVERIFY(!client.serverFinal(message));
    QCOMPARE(client.state(), scram::Client::State::Failed);
    QVERIFY2(client.error().contains(mentions), qPrintable(client.error()));
}

void TstScram::outOfTurn()
{
    scram::Client early(QStringLiteral("user"), QStringLiteral("pencil"), kNonce);
    // The message itself is good; it fails because clientFirst() was never called.
    QVERIFY(!early.serverFirst(kServerFirst));
    QCOMPARE(early.state(), scram::Client::State::Failed);

    // A success before the proof was even sent is no success.
    scram::Client skipped(QStringLiteral("user"), QStringLiteral("pencil"), kNonce);
    skipped.clientFirst();
    QVERIFY(!skipped.serverFinal(kServerFinal));

    // Nor is the server-first-message again in place of the final one.
    scram::Client twice(QStringLiteral("user"), QStringLiteral("pencil"), kNonce);
    twice.clientFirst();
    QVERIFY(twice.serverFirst(kServerFirst));
    QVERIFY(!twice.serverFinal(kServerFirst));
}

void TstScram::noncesAreFresh()
{
    const QByteArray a = scram::randomNonce();
    const QByteArray b = scram::randomNonce();
    QVERIFY(a != b);
    QCOMPARE(a.size(), 32);
    // A comma would end the r= attribute early and cut the nonce short.
    QVERIFY(!a.contains(','));
    // A client made without a nonce brings a fresh one.
    scram::Client one(QStringLiteral("u"), QStringLiteral("p"));
    scram::Client two(QStringLiteral("u"), QStringLiteral("p"));
    // User and password are the same, so only the nonces can make these differ.
    QVERIFY(one.clientFirst() != two.clientFirst());
}

GRIDWICK_TEST_GUILESS_MAIN(TstScram)
#include "tst_scram.moc"
