#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    std::fputs("usage: lumafold-cloud ask|request|heartbeat|memory|dump ...\n", stderr);
    return 2;
}
