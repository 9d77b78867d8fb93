// The assistive technology the agent names for the Java applications it
// launches (README.md, "Java applications"): Debian's ATK wrapper, which
// connects Swing and AWT to the accessibility bus, when this Java runtime
// can load it. A runtime that cannot (one not built by Debian looks for the
// wrapper's native library in its own folder only) throws an error that
// would end the application; here it only goes without the bridge.
package com.vantor.agent;

public class AtkBridge {
  public AtkBridge() {
    try {
      Class.forName("org.GNOME.Accessibility.AtkWrapper").getConstructor().newInstance();
    } catch (Throwable e) {
      // As if no bridge had been asked for.
    }
  }
}
