import Velmora.App

AppRoot {}
