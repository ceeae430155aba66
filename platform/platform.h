// The few GPIO, serial and sleep calls that the modules make. The names and signatures are those
// of the Raspberry Pi's wiringPi library, so the robot build can link the real library where it is
// installed; otherwise one of our backends (robot, sim, or the tests' fake) provides them.
#pragma once

extern "C" {
int wiringPiSetupGpio(void);
void pinMode(int pin, int mode);
void pullUpDnControl(int pin, int pud);
int digitalRead(int pin);
void digitalWrite(int pin, int value);

int serialOpen(const char* device, const int baud);
void serialClose(const int fd);
int serialDataAvail(const int fd);
int serialGetchar(const int fd);
void serialPutchar(const int fd, const unsigned char c);
}

// Not one of wiringPi's: false once a pin given to pinMode or pullUpDnControl could not be had
// because another process holds its line (the backend has named it on standard error), where a
// program would otherwise read a button nobody can press or drive a pin to no effect. Backends
// that take no hold of a pin, wiringPi itself among them, have every pin.
bool gpio_pins_ours();

// Every sleep of the programs goes through here, in microseconds. On the robot it sleeps for
// real; in the simulator on robotsim's clock when the run has one (run_clock.h), for real
// otherwise; on a thread that runs under a cancel_scope it also wakes at once when that thread is
// asked to stop (see cancel.h). The tests' fake advances a virtual clock.
void platform_sleep_us(unsigned int us);
