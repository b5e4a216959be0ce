// The program that runs the consumer's checks from its shared object.
extern "C" int ZarnetConsumerMain();

int main() { return ZarnetConsumerMain(); }
